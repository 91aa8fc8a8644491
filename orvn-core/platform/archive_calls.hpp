// libarchive, opened the first time a tar archive is unpacked: most runs
// never unpack one, and loading the library costs every start of the
// program. The calls keep the library's own declarations.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <expected>
#include <string>

namespace orvn {

struct ArchiveCalls {
  decltype(&archive_entry_filetype) entry_filetype;
  decltype(&archive_entry_hardlink) entry_hardlink;
  decltype(&archive_entry_pathname) entry_pathname;
  decltype(&archive_entry_perm) entry_perm;
  decltype(&archive_entry_size) entry_size;
  decltype(&archive_entry_symlink) entry_symlink;
  decltype(&archive_error_string) error_string;
  decltype(&archive_read_data_block) read_data_block;
  decltype(&archive_read_free) read_free;
  decltype(&archive_read_new) read_new;
  decltype(&archive_read_next_header) read_next_header;
  decltype(&archive_read_open) read_open;
  decltype(&archive_read_support_format_tar) read_support_format_tar;
  decltype(&archive_set_error) set_error;
};

// The calls, opened once for the whole process (any thread), or why
// libarchive could not be opened.
std::expected<const ArchiveCalls*, std::string> archive_calls();

}  // namespace orvn
