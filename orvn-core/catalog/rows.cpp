/*
 * Turns the catalog and the state of one installation into the records the pages show.
 * overview_rows picks the entries to list, asks installed_info about each, and has component_row
 * join that with the newest release and the package group, while entry_status settles the status.
 * build_overview then tallies the finished rows into counts and a health figure, and makes the
 * installation's row last because that row carries the tally's number of updates. One RowLookups
 * object serves a whole pass, so hosts and third-party answers are not worked out again for each
 * row.
 */
#include "catalog/rows.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <variant>

#include "detect.hpp"
#include "net/url.hpp"
#include "repos.hpp"
#include "sources/reaper_site.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

// This id alone sets REAPER's row apart: overview_rows keeps it out of the component list, and
// release_file_targets gives it no targets.
constexpr std::string_view kReaperId = "reaper";

bool is_pinned(std::span<const std::string> pins, std::string_view id) {
  return std::ranges::find(pins, id) != pins.end();
}

const PackageGroup* first_group_with(std::span<const PackageGroup> groups, std::string_view id) {
  const auto found = std::ranges::find_if(groups, [&](const PackageGroup& group) {
    return std::ranges::find(group.members, id) != group.members.end();
  });
  return found == groups.end() ? nullptr : &*found;
}

// The release's first file stands for the whole release. No release, a release without files and a
// URL that yields no host all give an absent value, so an empty string never reaches the row.
std::optional<std::string> source_host(const Release* release, UrlHosts& hosts) {
  if (!release || release->files.empty()) return std::nullopt;
  std::string host = hosts.host(release->files.front().url);
  if (host.empty()) return std::nullopt;
  return host;
}

std::vector<std::string> release_file_targets(const CatalogEntry& entry, const Release* release) {
  std::vector<std::string> targets;
  if (!release || entry.id == kReaperId) return targets;
  targets.reserve(release->files.size());
  for (const ReleaseFile& file : release->files) targets.push_back(file.target);
  return targets;
}

// A file name on Linux may hold bytes that are not UTF-8. They are replaced here because the text
// goes into JSON, so the result is for showing and may no longer name the folder it came from.
std::string path_text(const fs::path& path) { return replace_invalid_utf8(path.native()); }

// What the overview shows when REAPER's own source could not be read.
CatalogEntry reaper_placeholder() {
  // It has no releases, so with nothing installed its status comes out as unsupported and
  // HealthTally passes over it: an unread REAPER source does not lower the health figure.
  return CatalogEntry{.id = std::string(kReaperId),
                      .name = "REAPER",
                      .homepage = std::string(kReaperSiteRoot),
                      .origin = ReaperSiteOrigin{},
                      .kind = ComponentKind::Reaper};
}

// Health is the share of `good` among `counted` rows. With three rows up to date, one of them
// missing files, and a fourth with an update waiting, `counted` is 4, `good` is 2 and health is
// 50.
struct HealthTally {
  StatusCounts counts;
  std::uint64_t counted = 0;
  std::uint64_t good = 0;

  void add(const ComponentRow& row) {
    switch (row.status) {
      // Returns instead of breaking, so the row is left out of `total` as well.
      case EntryStatus::unsupported: return;
      case EntryStatus::not_installed:
        // An optional component that is absent raises the count but leaves health alone; an absent
        // essential one is counted without being good and so lowers it.
        ++counts.notInstalled;
        if (row.essential) ++counted;
        break;
      case EntryStatus::up_to_date:
        ++counts.upToDate;
        ++counted;
        if (!row.missingFiles) ++good;
        break;
      case EntryStatus::update_available:
        // A pin takes the row out of the number of updates, yet the row still counts towards
        // health as one that is not good.
        if (!row.pinned) ++counts.updates;
        ++counted;
        break;
      case EntryStatus::newer_than_online:
        ++counted;
        if (!row.missingFiles) ++good;
        break;
      case EntryStatus::unknown:
        ++counts.unknown;
        ++counted;
        break;
      // Like newer_than_online, this status has no count of its own, so the four named counts can
      // add up to less than `total`.
      case EntryStatus::foreign: ++counted; break;
    }
    ++counts.total;
  }
  std::uint32_t health() const {
    // The division rounds down: 2 good of 3 gives 66, and 100 appears only when every counted row
    // is good. With nothing counted the answer is 100, which also avoids dividing by zero.
    return counted == 0 ? 100 : static_cast<std::uint32_t>(good * 100 / counted);
  }
};

}  // namespace

std::string_view entry_status_text(EntryStatus status) {
  switch (status) {
    case EntryStatus::not_installed: return "not_installed";
    case EntryStatus::up_to_date: return "up_to_date";
    case EntryStatus::update_available: return "update_available";
    case EntryStatus::newer_than_online: return "newer_than_online";
    case EntryStatus::unknown: return "unknown";
    case EntryStatus::foreign: return "foreign";
    case EntryStatus::unsupported: return "unsupported";
  }
  return "unknown";
}

// The order of the tests matters. An owner decides first, whatever the version; then absence,
// which needs a release to be not_installed; then a missing version on either side, which leaves
// nothing to compare. From there on both versions exist, and 7.0 installed against 7.1 online
// gives update_available.
EntryStatus entry_status(const std::optional<InstalledInfo>& installed,
                         const Release* newest_applicable) {
  if (installed && installed->owner) return EntryStatus::foreign;
  if (!installed) return newest_applicable ? EntryStatus::not_installed : EntryStatus::unsupported;
  if (!installed->version || !newest_applicable) return EntryStatus::unknown;
  const auto order = compare_versions(*installed->version, newest_applicable->version);
  if (order < 0) return EntryStatus::update_available;
  if (order > 0) return EntryStatus::newer_than_online;
  return EntryStatus::up_to_date;
}

ComponentRow component_row(std::span<const PackageGroup> groups, const CatalogEntry& entry,
                           const std::optional<InstalledInfo>& installed, bool pinned,
                           bool include_prereleases) {
  // These lookups live for one row, so nothing is kept between calls; a loop over many entries
  // should hold its own and call the other overload.
  RowLookups lookups;
  return component_row(groups, entry, installed, pinned, include_prereleases, lookups);
}

ComponentRow component_row(std::span<const PackageGroup> groups, const CatalogEntry& entry,
                           const std::optional<InstalledInfo>& installed, bool pinned,
                           bool include_prereleases, RowLookups& lookups) {
  // Status, targets, host and the online fields are all taken from this one release, so they agree
  // with each other. When it is null they stay empty and the status is foreign, unknown or
  // unsupported.
  const Release* newest = newest_release(entry, include_prereleases);
  const PackageGroup* group = first_group_with(groups, entry.id);
  ComponentRow row{.id = entry.id,
                   .name = entry.name,
                   .kind = entry.kind,
                   .category = entry.category,
                   .description = entry.description,
                   .status = entry_status(installed, newest),
                   .pinned = pinned,
                   .essential = entry.essential,
                   .pellwick = entry.pellwick,
                   .targets = release_file_targets(entry, newest),
                   .sourceHost = source_host(newest, lookups.hosts),
                   .homepage = entry.homepage,
                   .requires_ = entry.requires_,
                   .thirdParty = lookups.third_party(entry)};
  if (group) {
    row.group = group->name;
    row.groupTitle = group->title;
  }
  if (installed) {
    row.installed = installed->version ? installed->version->text : "?";
    row.owner = installed->owner;
    row.missingFiles = installed->missing_files;
  }
  if (newest) {
    row.online = newest->version.text;
    row.changelog = newest->changelog;
    row.time = newest->time;
  }
  return row;
}

// With nothing installed the status can only be not_installed or unsupported, so it says nothing
// about whether an update is due.
ComponentRow component_row_for_update(const Catalog& catalog, const CatalogEntry& entry,
                                      bool include_prereleases) {
  return component_row(catalog.groups, entry, std::nullopt, false, include_prereleases);
}

bool reaper_runs_from(const Install& install) {
  return install.program_dir && reaper_running_check_full(*install.program_dir).has_value();
}

// The error code form of exists does not throw. A folder that cannot be examined, for instance
// behind a parent without access, is reported as missing. A given `running` is taken as it is,
// even when false; only an absent one starts the check for a running REAPER.
InstallRow install_row(const Install& install, std::uint64_t updates, std::optional<bool> running) {
  std::error_code ec;
  const bool exists = fs::exists(install.resource_dir, ec);
  return InstallRow{
      .id = install.id,
      .label = install.label,
      .kind = install.kind,
      .platform = install.platform,
      .programDir =
          install.program_dir ? std::optional(path_text(*install.program_dir)) : std::nullopt,
      .resourceDir = path_text(install.resource_dir),
      .missing = ec || !exists,
      .running = running ? *running : reaper_runs_from(install),
      .updates = updates};
}

Overview build_overview(const Catalog& catalog, const Install& install,
                        std::span<const std::string> pins, bool include_prereleases) {
  InstalledContext context = open_registry_and_state(install);
  return build_overview(catalog, install, pins, include_prereleases, context);
}

OverviewRows overview_rows(const Catalog& catalog, const Install& install,
                           std::span<const std::string> pins, bool include_prereleases,
                           InstalledContext& context) {
  // Shared by both loops: the third-party answers found while choosing entries are used again when
  // their rows are made.
  RowLookups lookups;
  // The rows are counted first, so their list is made once at its size: a
  // row is large, and a growing list would move every row it holds.
  std::vector<const CatalogEntry*> listed;
  // The pointers collected here stay valid because the catalog is const and its entries do not
  // move before the second loop ends.
  for (const CatalogEntry& entry : catalog.entries) {
    if (lookups.third_party(entry)) {
      // Other repositories' packages are listed only once ReaPack installed them.
      const auto key = registry_key_view_of_entry(entry);
      // An entry that yields no registry key cannot be looked up, so it is treated as not
      // installed and left out.
      if (!key || !context.by_key.contains(*key)) continue;
    }
    listed.push_back(&entry);
  }
  std::optional<ComponentRow> reaper;
  OverviewRows rows;
  rows.components.reserve(listed.size());
  for (const CatalogEntry* listed_entry : listed) {
    const CatalogEntry& entry = *listed_entry;
    ComponentRow row = component_row(catalog.groups, entry, installed_info(install, entry, context),
                                     is_pinned(pins, entry.id), include_prereleases, lookups);
    if (row.id == kReaperId)
      reaper = std::move(row);
    else
      rows.components.push_back(std::move(row));
  }
  // The overview needs a REAPER row even when the catalog has no such entry. The placeholder is a
  // temporary, which is enough because the row holds its own copies of the texts.
  rows.reaper = reaper ? std::move(*reaper)
                       : component_row(catalog.groups, reaper_placeholder(), std::nullopt,
                                       is_pinned(pins, kReaperId), include_prereleases);
  return rows;
}

Overview build_overview(const Catalog& catalog, const Install& install,
                        std::span<const std::string> pins, bool include_prereleases,
                        InstalledContext& context) {
  OverviewRows rows = overview_rows(catalog, install, pins, include_prereleases, context);
  Overview overview;
  overview.reaper = std::move(rows.reaper);
  overview.components = std::move(rows.components);

  HealthTally tally;
  // REAPER is tallied with the rest although it is not in `components`: ten components and REAPER,
  // none unsupported, give a total of 11.
  tally.add(overview.reaper);
  for (const ComponentRow& row : overview.components) tally.add(row);
  overview.counts = tally.counts;
  overview.health = tally.health();

  overview.install = install_row(install, tally.counts.updates, context.reaper_running);
  // The "?" mark for an unknown version is not passed on as a version. An absent version does pass
  // this test, and assigning it leaves reaperVersion absent.
  if (overview.reaper.installed != "?") overview.install.reaperVersion = overview.reaper.installed;
  overview.sources = catalog.sources;
  return overview;
}

namespace {

// Both sides are compared by repo_url_key, so spellings of a URL that share a key count as the
// same index. The built-in keys are made on the first call, once even if several threads arrive
// together.
bool builtin_repository_index(std::string_view url) {
  static const std::array<std::string, std::size(kBuiltinRepositories)> builtin_keys = [] {
    std::array<std::string, std::size(kBuiltinRepositories)> keys;
    for (std::size_t i = 0; i < keys.size(); ++i)
      keys[i] = repo_url_key(kBuiltinRepositories[i].url);
    return keys;
  }();
  return std::ranges::find(builtin_keys, repo_url_key(url)) != builtin_keys.end();
}

}  // namespace

// ReaPack itself counts as built in from whichever index lists it, so only
// the index's part of the answer is kept per URL.
bool ThirdPartyTest::operator()(const CatalogEntry& entry) {
  const auto* origin = std::get_if<ReapackIndexOrigin>(&entry.origin);
  if (!origin || entry.id == kReapackComponentId) return false;
  // Growing an unordered_map does not move its elements, so `last_` stays valid while further URLs
  // are added. A run of entries from one index costs one string comparison each.
  if (!last_ || last_->first != origin->url) {
    auto found = by_url_.find(std::string_view(origin->url));
    // The stored value is the negated answer: true means third party.
    if (found == by_url_.end())
      found = by_url_.emplace(origin->url, !builtin_repository_index(origin->url)).first;
    last_ = &*found;
  }
  return last_->second;
}

// Keeps no state between calls, so it works out the URL's key each time. Its rules must stay the
// same as those of ThirdPartyTest, or a lone entry and a whole catalog would be judged
// differently.
bool is_third_party_entry(const CatalogEntry& entry) {
  const auto* origin = std::get_if<ReapackIndexOrigin>(&entry.origin);
  if (!origin || entry.id == kReapackComponentId) return false;
  return !builtin_repository_index(origin->url);
}

}  // namespace orvn
