/*
 * Answers the planner's questions about one installation from its registry and state file, which
 * are read once when the host is built. Construction also indexes the registry's file paths and
 * prepares the component rows; context() then lends those rows and the host itself to a planning
 * run, so the host must outlive every context it gives out. Questions about a component's files
 * turn to its own registry entry first and fall back to the state record when there is none. File
 * digests are the exception to the snapshot: they are computed from the disk at the time of the
 * call.
 */
#include "planner/install_host.hpp"

#include <algorithm>
#include <unordered_set>
#include <variant>

#include "manager/digest.hpp"

namespace orvn {

namespace {

// Changes separators only: white space and letter case stay, so paths that differ in case remain
// different keys here.
std::string slashed(std::string_view path) {
  std::string out(path);
  std::ranges::replace(out, '\\', '/');
  return out;
}

}  // namespace

InstalledContext read_installation(const Install& install) {
  return open_registry_and_state(install, RegistryAccess::ReadWrite);
}

InstallationHost::InstallationHost(const Catalog& catalog, const Install& install,
                                   std::span<const std::string> pins, bool include_prerelease)
    : InstallationHost(catalog, install, read_installation(install), pins, include_prerelease) {}

// Takes over an installation that has already been read. The path index built here stores
// positions in the entry list, so that list must keep its order for the life of the host.
InstallationHost::InstallationHost(const Catalog& catalog, const Install& install,
                                   InstalledContext installed, std::span<const std::string> pins,
                                   bool include_prerelease)
    : catalog_(catalog),
      install_(install),
      include_prerelease_(include_prerelease),
      installed_(std::move(installed)) {
  index_registry_paths(installed_);
  for (std::size_t i = 0; i < installed_.entries.size(); ++i) {
    for (const RegistryFile& file : installed_.entries[i].files) {
      // The first entry to record a path keeps it, and later ones with the same slashed path are
      // not indexed; registry_file_main makes up for that.
      mains_.try_emplace(slashed(file.path), i, file.main);
    }
  }
  OverviewRows overview = overview_rows(catalog, install, pins, include_prerelease, installed_);
  rows_.reserve(overview.components.size() + 1);
  // REAPER's row has to come first, as the planning context requires.
  rows_.push_back(std::move(overview.reaper));
  std::unordered_set<std::string_view> listed;
  for (ComponentRow& row : overview.components) rows_.push_back(std::move(row));
  // The views are taken only once all these rows are in place, and the loop starts after REAPER's
  // row. Further rows are gathered in `more`, because growing the row list while `listed` is in
  // use could move the ids its views point to.
  for (auto row = rows_.begin() + 1; row != rows_.end(); ++row) listed.insert(row->id);
  // The overview shows another repository's package only once it is
  // installed; the planner needs a row for the others too.
  std::vector<ComponentRow> more;
  ThirdPartyTest third_party;
  for (const CatalogEntry& entry : catalog.entries) {
    if (third_party(entry) && !listed.contains(entry.id)) {
      more.push_back(component_row_for_update(catalog, entry, include_prerelease));
    }
  }
  std::ranges::move(more, std::back_inserter(rows_));
}

// The two id lists are moved into the result, while the rows and the host are only referred to.
// Each request can therefore bring its own lists against the same snapshot.
PlanContext InstallationHost::context(std::vector<std::string> replace_foreign,
                                      std::vector<std::string> skip_requires) const {
  return PlanContext{.replace_foreign = std::move(replace_foreign),
                     .skip_requires = std::move(skip_requires),
                     .install = install_,
                     .catalog = catalog_,
                     .rows = rows_,
                     .maker_index = catalog_.maker_index_name,
                     .host = *this,
                     .include_prerelease = include_prerelease_,
                     .registry_writable = registry_writable()};
}

bool InstallationHost::registry_writable() const {
  // An installation without a registry counts as writable; only an existing one can refuse.
  return !installed_.registry || installed_.registry->writable;
}

// Null covers an id the catalog lacks, an entry from another origin, one without a registry key
// and one not installed through the registry. The pointer leads into the snapshot's entry list, so
// callers can compare addresses to tell entries apart.
const RegistryEntry* InstallationHost::own_entry(std::string_view id) const {
  const CatalogEntry* entry = catalog_.find(id);
  // REAPER and ReaPack itself come from no index and have no entry of their own here.
  if (!entry || !std::holds_alternative<ReapackIndexOrigin>(entry->origin)) return nullptr;
  const auto key = registry_key_view_of_entry(*entry);
  if (!key) return nullptr;
  const auto found = installed_.by_key.find(*key);
  return found == installed_.by_key.end() ? nullptr : &installed_.entries[found->second];
}

// Null unless the record is an object whose "files" is an array, so callers may iterate over the
// result without checking its shape again.
const nlohmann::json* InstallationHost::state_files(std::string_view id) const {
  const auto record = installed_.state.find(std::string(id));
  if (record == installed_.state.end() || !record->second.is_object()) return nullptr;
  const auto files = record->second.find("files");
  if (files == record->second.end() || !files->is_array()) return nullptr;
  return &*files;
}

std::vector<std::string> InstallationHost::component_files(std::string_view id) const {
  // An own entry settles the answer even when it lists no files; the state record is then not
  // consulted.
  if (const RegistryEntry* entry = own_entry(id)) {
    std::vector<std::string> paths;
    paths.reserve(entry->files.size());
    for (const RegistryFile& file : entry->files) paths.push_back(file.path);
    return paths;
  }
  const auto record = installed_.state.find(std::string(id));
  if (record == installed_.state.end()) return {};
  return recorded_files(record->second);
}

std::optional<std::string> InstallationHost::file_sha256(const std::filesystem::path& path) const {
  // Regular files only (the reader neither waits on a FIFO nor reads a device).
  auto digest = sha256_file_hex(path);
  if (!digest) return std::nullopt;
  return std::move(*digest);
}

std::int64_t InstallationHost::registry_file_main(std::string_view id,
                                                  std::string_view path) const {
  const RegistryEntry* entry = own_entry(id);
  if (!entry) return 0;
  // A slashed copy is built only when the path contains a backslash; `wanted` keeps that copy
  // alive during the lookup.
  const bool plain = path.find('\\') == std::string_view::npos;
  const std::string wanted = plain ? std::string() : slashed(path);
  const auto found = mains_.find(plain ? path : std::string_view(wanted));
  if (found != mains_.end() && &installed_.entries[found->second.first] == entry) {
    return found->second.second;
  }
  // Two spellings of one path in different entries: the map holds the
  // first, so the entry's own files answer for the others.
  if (found == mains_.end()) return 0;
  // If entries 0 and 1 both record "Scripts/a.lua" with bits 1 and 4, the index holds only entry 0
  // with 1. A question about the component of entry 1 finds the wrong owner there and gets 4 from
  // this scan.
  for (const RegistryFile& file : entry->files) {
    if (slashed(file.path) == slashed(path)) return file.main;
  }
  return 0;
}

std::optional<std::string> InstallationHost::recorded_checksum(std::string_view id,
                                                               std::string_view path) const {
  const nlohmann::json* files = state_files(id);
  if (!files) return std::nullopt;
  for (const nlohmann::json& pair : *files) {
    // Pairs of another shape are passed over and the search goes on. The path must match exactly,
    // so "Scripts\a.lua" does not find a record for "Scripts/a.lua".
    if (pair.is_array() && pair.size() >= 2 && pair[0].is_string() && pair[0] == path &&
        pair[1].is_string()) {
      return pair[1].get<std::string>();
    }
  }
  return std::nullopt;
}

std::optional<RegistryKey> InstallationHost::registry_owner(std::string_view id) const {
  const CatalogEntry* entry = catalog_.find(id);
  if (!entry || !installed_.registry) return std::nullopt;
  const Release* release = newest_release(*entry, include_prerelease_);
  if (!release) return std::nullopt;
  // Files are tried in release order and the first target with an owner decides, even if later
  // targets belong to a different package. Files without a target are skipped.
  for (const ReleaseFile& file : release->files) {
    if (file.target.empty()) continue;
    if (const RegistryEntry* owner = registry_owner_in(installed_, file.target)) {
      return RegistryKey{owner->remote, owner->category, owner->package};
    }
  }
  return std::nullopt;
}

}  // namespace orvn
