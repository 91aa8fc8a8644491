// libzip, opened the first time a zip archive is read: most runs never
// read one, and loading the library costs every start of the program. The
// calls keep the library's own declarations.
#pragma once

#include <zip.h>

#include <expected>
#include <memory>
#include <string>

namespace orvn {

struct ZipCalls {
  decltype(&zip_discard) discard;
  decltype(&zip_error_fini) error_fini;
  decltype(&zip_error_init_with_code) error_init_with_code;
  decltype(&zip_error_strerror) error_strerror;
  decltype(&zip_fclose) fclose;
  decltype(&zip_fdopen) fdopen;
  decltype(&zip_file_get_external_attributes) file_get_external_attributes;
  decltype(&zip_file_strerror) file_strerror;
  decltype(&zip_fopen_index) fopen_index;
  decltype(&zip_fread) fread;
  decltype(&zip_get_name) get_name;
  decltype(&zip_get_num_entries) get_num_entries;
  decltype(&zip_name_locate) name_locate;
  decltype(&zip_stat_index) stat_index;
  decltype(&zip_stat_init) stat_init;
  decltype(&zip_strerror) strerror;
};

// The calls, opened once for the whole process (any thread), or why libzip
// could not be opened.
std::expected<const ZipCalls*, std::string> zip_calls();

// Frees an archive handle; libzip, having made it, is loaded.
struct ZipCloser {
  void operator()(zip_t* archive) const;
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

}  // namespace orvn
