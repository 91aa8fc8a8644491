// REAPER's download page and its list of SHA-256 sums, read with patterns
// (REAPER publishes no machine-readable feed), and the catalog entry of
// REAPER built from them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manager/error.hpp"
#include "manager/platform.hpp"
#include "manager/version.hpp"
#include "sources/catalog_entry.hpp"

namespace orvn {

// The root of every download address and REAPER's homepage.
inline constexpr std::string_view kReaperSiteRoot = "https://www.reaper.fm/";

struct ReaperDownload {
  std::string label;  // the build as the file name tells it: "x64", "universal", ...
  std::string url;
  std::string file;  // as written in the link
  std::optional<std::string> sha256;  // the catalog refresh fills it from the sums page
  // None for builds this program never installs (32-bit, unknown).
  std::optional<Platform> platform;
  bool operator==(const ReaperDownload&) const = default;
};

struct ReaperPage {
  Version version;
  std::vector<ReaperDownload> downloads;  // in page order
};

struct PublishedHash {
  std::string file;
  std::string sha256;  // lower case
  bool operator==(const PublishedHash&) const = default;
};

// Fails with a Parse error of the download page when it links no REAPER
// build or names no version.
Result<ReaperPage> parse_reaper_download_page(std::string_view page);
// At most one sum per file name, the first found; never fails.
std::vector<PublishedHash> parse_reaper_hashes_page(std::string_view page);
std::optional<std::string> published_hash_for(std::span<const PublishedHash> hashes,
                                              std::string_view file);

CatalogEntry reaper_catalog_entry(const ReaperPage& page, Platform platform);

}  // namespace orvn
