/*
 * Ties each member of ZipCalls to the libzip function of that name and hands the table out through
 * zip_calls. ZipCloser goes through the same table, so freeing an archive needs no link to the
 * library either.
 */
#include "platform/zip_calls.hpp"

#include "platform/library_calls.hpp"

namespace orvn {

namespace {

void bind_zip(ZipCalls& calls, LibraryBinder& bind) {
  bind(calls.discard, "zip_discard");
  bind(calls.error_fini, "zip_error_fini");
  bind(calls.error_init_with_code, "zip_error_init_with_code");
  bind(calls.error_strerror, "zip_error_strerror");
  bind(calls.fclose, "zip_fclose");
  bind(calls.fdopen, "zip_fdopen");
  bind(calls.file_get_external_attributes, "zip_file_get_external_attributes");
  bind(calls.file_strerror, "zip_file_strerror");
  bind(calls.fopen_index, "zip_fopen_index");
  bind(calls.fread, "zip_fread");
  bind(calls.get_name, "zip_get_name");
  bind(calls.get_num_entries, "zip_get_num_entries");
  bind(calls.name_locate, "zip_name_locate");
  bind(calls.stat_index, "zip_stat_index");
  bind(calls.stat_init, "zip_stat_init");
  bind(calls.strerror, "zip_strerror");
}

}  // namespace

std::expected<const ZipCalls*, std::string> zip_calls() {
  // A static local is initialised once even when several threads arrive together, and a failed
  // opening is kept in the same way as a good one.
  static const auto opened = open_calls<ZipCalls>("libzip.so.4", "libzip", bind_zip);
  return kept_calls(opened);
}

void ZipCloser::operator()(zip_t* archive) const {
  if (auto libzip = zip_calls()) (*libzip)->discard(archive);
}

}  // namespace orvn
