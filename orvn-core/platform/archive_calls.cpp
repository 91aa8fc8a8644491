#include "platform/archive_calls.hpp"

#include "platform/library_calls.hpp"

namespace orvn {

namespace {

std::expected<ArchiveCalls, std::string> open_archive() {
  auto library = open_library("libarchive.so.13", "libarchive");
  if (!library) return std::unexpected(std::move(library.error()));
  ArchiveCalls calls{};
  LibraryBinder bind(*library);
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
  if (!bind.missing().empty()) return std::unexpected("libarchive lacks " + bind.missing());
  return calls;
}

}  // namespace

std::expected<const ArchiveCalls*, std::string> archive_calls() {
  static const std::expected<ArchiveCalls, std::string> opened = open_archive();
  if (!opened) return std::unexpected(opened.error());
  return &*opened;
}

}  // namespace orvn
