/*
 * Fills the table of libarchive functions through a LibraryBinder and hands out one process-wide
 * copy of it, or the reason there is none.
 */
#include "platform/archive_calls.hpp"

#include "platform/library_calls.hpp"

namespace orvn {

namespace {

// The binder casts each address to the slot's type unchecked, so a name must be the very function
// its slot is declared from.
void bind_archive(ArchiveCalls& calls, LibraryBinder& bind) {
  bind(calls.entry_filetype, "archive_entry_filetype");
  bind(calls.entry_hardlink, "archive_entry_hardlink");
  bind(calls.entry_pathname, "archive_entry_pathname");
  bind(calls.entry_perm, "archive_entry_perm");
  bind(calls.entry_size, "archive_entry_size");
  bind(calls.entry_symlink, "archive_entry_symlink");
  bind(calls.error_string, "archive_error_string");
  bind(calls.read_data_block, "archive_read_data_block");
  bind(calls.read_free, "archive_read_free");
  bind(calls.read_new, "archive_read_new");
  bind(calls.read_next_header, "archive_read_next_header");
  bind(calls.read_open, "archive_read_open");
  bind(calls.read_support_format_tar, "archive_read_support_format_tar");
  bind(calls.set_error, "archive_set_error");
}

}  // namespace

std::expected<const ArchiveCalls*, std::string> archive_calls() {
  // A function-local static is initialised once even when threads race here; a failure is kept as
  // well and not tried again.
  static const auto opened = open_calls<ArchiveCalls>("libarchive.so.13", "libarchive", bind_archive);
  return kept_calls(opened);
}

}  // namespace orvn
