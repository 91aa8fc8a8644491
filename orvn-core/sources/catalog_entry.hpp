// The catalog's record of everything this program can install into a REAPER
// installation: REAPER, ReaPack and every package of every index it reads.
// Entries live only in memory and are rebuilt on every catalog refresh: the
// sources make them, the catalog, the names and the planner read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "manager/version.hpp"
#include "sources/component_kind.hpp"

namespace orvn {

// One file to download for a release.
struct ReleaseFile {
  std::string url;
  // Relative to the resource folder, "/" as the only separator; empty for
  // REAPER's installer, which is run rather than placed.
  std::string target;
  // The REAPER action sections a script is registered in, without repeats.
  std::vector<std::string> sections;
  // 64 lower-case hex digits; none when the source publishes no usable digest.
  std::optional<std::string> sha256;
  bool operator==(const ReleaseFile&) const = default;
};

struct Release {
  Version version;
  std::vector<ReleaseFile> files;  // never empty; no two share a target
  std::optional<std::string> time;  // as the source writes it, not parsed
  std::optional<std::string> author;
  std::optional<std::string> changelog;
  bool prerelease = false;
  bool operator==(const Release&) const = default;
};

struct ReaperSiteOrigin {
  bool operator==(const ReaperSiteOrigin&) const = default;
};
struct ReapackIndexOrigin {
  std::string url;   // the index URL as configured
  std::string name;  // the index name used in ids and target paths
  bool operator==(const ReapackIndexOrigin&) const = default;
};
struct GithubReleaseOrigin {
  std::string repository;  // "owner/name"
  bool operator==(const GithubReleaseOrigin&) const = default;
};
using EntryOrigin = std::variant<ReaperSiteOrigin, ReapackIndexOrigin, GithubReleaseOrigin>;

// ReaPack itself: the release source gives this entry, and ReaPack's own
// index (kReapackIndexUrl) offers the same program as kReapackPackage.
inline constexpr std::string_view kReapackComponentId = "ext:reapack";
inline constexpr std::string_view kReapackPackage = "ReaPack.ext";

struct CatalogEntry {
  // "reaper", "ext:" + package name, or "pkg:" + index/category/package.
  std::string id;
  std::string name;
  // Greatest version first; equal versions keep the source's order.
  std::vector<Release> releases;
  // Catalog ids this entry needs (`requires` is a keyword).
  std::vector<std::string> requires_;
  std::optional<std::string> description;
  std::optional<std::string> category;
  std::optional<std::string> homepage;
  EntryOrigin origin;
  std::uint32_t reapack_type = 0;  // ReaPack's package type number, 0 to 12
  bool essential = false;
  bool pellwick = false;
  ComponentKind kind = ComponentKind::Other;
  bool operator==(const CatalogEntry&) const = default;
};

// One product of the maker's index, shown as one row group.
struct PackageGroup {
  std::string name;   // the catalog id of the package that heads the group
  std::string title;  // shown as the product's name
  std::string category;
  std::vector<std::string> members;  // catalog ids
  bool operator==(const PackageGroup&) const = default;
};

// The release with the greatest version, a later one winning a tie; without
// `include_prereleases` pre-releases are passed over. Points into `entry`.
const Release* newest_release(const CatalogEntry& entry, bool include_prereleases);

}  // namespace orvn
