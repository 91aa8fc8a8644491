// Feeds arbitrary bytes to the readers of REAPER's download and sums pages.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "manager/platform.hpp"
#include "sources/reaper_site.hpp"

// Reads the same bytes as both pages and traps when a result breaks a rule: a hash not 64
// characters long, a page without downloads, a release without exactly one file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto hashes = orvn::parse_reaper_hashes_page(text);
  for (const auto& hash : hashes) {
    if (hash.sha256.size() != 64) __builtin_trap();
  }
  auto page = orvn::parse_reaper_download_page(text);
  if (!page) return 0;
  if (page->downloads.empty()) __builtin_trap();
  const auto entry = orvn::reaper_catalog_entry(*page, orvn::build_platform());
  for (const auto& release : entry.releases) {
    // The lookup below reads files[0], so an empty list must stop here.
    if (release.files.size() != 1) __builtin_trap();
    (void)orvn::published_hash_for(hashes, release.files[0].url);
  }
  return 0;
}
