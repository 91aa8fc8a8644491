/*
 * Works out what an installation has of a catalog entry: a version, whether files are missing, or
 * which other package owns its files. A caller first builds an InstalledContext with
 * open_registry_and_state, which reads ReaPack's registry and the component state once, then
 * passes it to installed_info for each entry. The registry is consulted first, then the state
 * record, then the files on disk. Catalog entries and registry entries are paired through one key
 * of remote, category and package. The context's maps hold positions in `entries`, so that vector
 * must keep its order once they are filled.
 */
#include "catalog/installed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <variant>

#include "detect.hpp"
#include "manager/paths.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReaperId = "reaper";
constexpr std::string_view kReapackRemote = "ReaPack";
// Extensions that come from no index are the ones ReaTeam Extensions lists.
constexpr std::string_view kExtensionsRemote = "ReaTeam Extensions";

const ReapackIndexOrigin* index_origin(const CatalogEntry& entry) {
  return std::get_if<ReapackIndexOrigin>(&entry.origin);
}

// A null release gives an empty list, so callers can pass reference_release's result unchecked.
std::vector<std::string> release_targets(const Release* release) {
  std::vector<std::string> targets;
  if (!release) return targets;
  for (const ReleaseFile& file : release->files) {
    if (!file.target.empty()) targets.push_back(file.target);
  }
  return targets;
}

// The first entry in id order that records this catalog entry.
const RegistryEntry* matching_registry_entry(const CatalogEntry& entry,
                                             const InstalledContext& context) {
  if (entry.id == kReapackComponentId) {
    // ReaPack files itself under a category of its own choosing.
    const auto found = std::ranges::find_if(
        context.entries, [&](const RegistryEntry& r) { return registry_entry_matches(entry, r); });
    return found == context.entries.end() ? nullptr : &*found;
  }
  // An entry without a key cannot be in the registry. The pointer returned below points into
  // `context.entries` and lasts only while that vector is unchanged.
  const auto key = registry_key_view_of_entry(entry);
  if (!key) return nullptr;
  const auto found = context.by_key.find(*key);
  return found == context.by_key.end() ? nullptr : &context.entries[found->second];
}

std::optional<InstalledInfo> reaper_installed(const Install& install) {
  if (!install.program_dir) return std::nullopt;
  auto detected = detect_reaper_version(*install.program_dir, install.platform);
  if (!detected) return std::nullopt;
  return InstalledInfo{.version = std::move(detected->version)};
}

// Shared by the registry and state paths, so both judge missing files by the same rule.
InstalledInfo recorded_install(const Install& install, const CatalogEntry& entry,
                               std::string_view version, std::span<const std::string> files,
                               FileLookup& lookup) {
  return InstalledInfo{
      .version = parse_version(version),
      .missing_files = any_target_missing(install.resource_dir, entry, files, lookup)};
}

std::optional<InstalledInfo> registry_installed(const Install& install, const CatalogEntry& entry,
                                                InstalledContext& context) {
  const RegistryEntry* recorded = matching_registry_entry(entry, context);
  // Only the lack of a record passes the question on; a record whose files are gone still answers,
  // with `missing_files` set.
  if (!recorded) return std::nullopt;
  std::vector<std::string> paths;
  paths.reserve(recorded->files.size());
  for (const RegistryFile& file : recorded->files) paths.push_back(file.path);
  return recorded_install(install, entry, recorded->version, paths, context.files);
}

std::optional<InstalledInfo> state_installed(const Install& install, const CatalogEntry& entry,
                                             InstalledContext& context) {
  const auto record = context.state.find(entry.id);
  // A record that is no object, or whose version is absent, not a string or empty, counts as no
  // record, and installed_info goes on to the files. The type checks must precede the typed reads.
  if (record == context.state.end() || !record->second.is_object()) return std::nullopt;
  const auto version = record->second.find("version");
  if (version == record->second.end() || !version->is_string()) return std::nullopt;
  const auto& text = version->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return recorded_install(install, entry, text, recorded_files(record->second), context.files);
}

// A file of the component that the registry gives to another package. The
// entries already read answer; the database is asked only when they could
// not be read, since each of its owner lookups scans the files table.
std::optional<std::string> foreign_owner(const CatalogEntry& entry,
                                         std::span<const std::string> existing,
                                         InstalledContext& context) {
  if (!context.registry) return std::nullopt;
  for (const std::string& path : existing) {
    std::optional<RegistryEntry> fetched;
    const RegistryEntry* owner = nullptr;
    // `entries_read` tells a registry that was read and holds nothing from one whose entries could
    // not be read; only the latter needs the database.
    if (context.entries_read) {
      index_registry_paths(context);
      owner = registry_owner_in(context, path);
    } else if (auto found = registry_entry_owning_path(*context.registry, path); found && *found) {
      // `fetched` keeps the entry alive for this pass of the loop, since `owner` only points to
      // it.
      owner = &fetched.emplace(std::move(**found));
    }
    // A path the registry gives to this same entry is not foreign, so the search goes on with the
    // next path. Remote "A" and package "b.lua" are reported as "A / b.lua".
    if (owner && !registry_entry_matches(entry, *owner)) {
      return fmt::format("{} / {}", owner->remote, owner->package);
    }
  }
  return std::nullopt;
}

std::optional<InstalledInfo> files_installed(const Install& install, const CatalogEntry& entry,
                                             InstalledContext& context) {
  // Without any record, one existing target of the reference release is enough to count as
  // present.
  std::vector<std::string> existing = release_targets(reference_release(entry));
  std::erase_if(existing, [&](const std::string& target) {
    return !context.files.exists(install.resource_dir, target);
  });
  if (existing.empty()) return std::nullopt;
  if (auto owner = foreign_owner(entry, existing, context)) {
    // Files owned by another package say nothing of this entry's version, so only the owner is
    // reported.
    return InstalledInfo{.owner = std::move(owner)};
  }
  return InstalledInfo{.version = script_header_version(install.resource_dir, existing)};
}

}  // namespace

// Package names alone nearly never repeat across remotes and categories;
// hashing only them keeps a catalog-wide lookup cheap.
std::size_t RegistryKeyHash::operator()(const RegistryKeyView& key) const noexcept {
  // Of remote and category only the lengths count: 4 and 7 bytes mix in 4 * 31 + 7 = 131.
  // Different keys may therefore share a hash, and whoever looks up by hash alone must compare the
  // whole key too, as registered_packages does.
  return std::hash<std::string_view>{}(key.package) ^
         (key.remote.size() * 31 + key.category.size());
}

// A registry that is absent or fails to open leaves the context without entries, and the state is
// still loaded.
InstalledContext open_registry_and_state(const Install& install, RegistryAccess access) {
  InstalledContext context;
  if (auto opened = open_reapack_registry(install.resource_dir, access);
      opened && *opened) {
    context.registry = std::move(**opened);
    if (auto entries = registry_entries_with_files(*context.registry)) {
      context.entries = std::move(*entries);
      context.entries_read = true;
    }
  }
  for (std::size_t i = 0; i < context.entries.size(); ++i) {
    const RegistryEntry& e = context.entries[i];
    // try_emplace ignores a repeated key, so the earliest entry keeps it.
    context.by_key.try_emplace(RegistryKey{e.remote, e.category, e.package}, i);
  }
  context.state = load_component_state(install);
  return context;
}

void index_registry_paths(InstalledContext& context) {
  // Built on first need; an engaged but empty map also counts as built, so repeated calls cost
  // nothing.
  if (context.by_path) return;
  auto& by_path = context.by_path.emplace();
  for (std::size_t i = 0; i < context.entries.size(); ++i) {
    for (const RegistryFile& file : context.entries[i].files) by_path.try_emplace(file.path, i);
  }
}

const RegistryEntry* registry_owner_in(const InstalledContext& context, std::string_view path) {
  // Null means either that no entry lists the path or that index_registry_paths has not run, so
  // call that first.
  if (!context.by_path) return nullptr;
  const auto found = context.by_path->find(path);
  return found == context.by_path->end() ? nullptr : &context.entries[found->second];
}

RegistryVersionMap registry_version_map(const InstalledContext& context) {
  RegistryVersionMap map;
  map.reserve(context.entries.size());
  for (const RegistryEntry& e : context.entries) {
    // Repeated keys keep the first entry's version, in line with `by_key`.
    map.try_emplace(RegistryKey{e.remote, e.category, e.package}, e.version);
  }
  return map;
}

RegistryVersionMap registry_catalog_entries(const Install& install) {
  auto opened = open_reapack_registry(install.resource_dir, RegistryAccess::ReadOnly);
  // A failure here or below gives an empty map, which callers cannot tell from a registry without
  // packages.
  if (!opened || !*opened) return {};
  auto entries = registry_entries_with_files(**opened);
  if (!entries) return {};
  return registry_version_map(InstalledContext{.entries = std::move(*entries)});
}

std::optional<InstalledInfo> installed_info(const Install& install, const CatalogEntry& entry,
                                            InstalledContext& context) {
  // REAPER itself is detected from its program directory and never looked up in the registry or
  // the state.
  if (entry.id == kReaperId) return reaper_installed(install);
  if (auto info = registry_installed(install, entry, context)) return info;
  if (auto info = state_installed(install, entry, context)) return info;
  return files_installed(install, entry, context);
}

// The view borrows its text from the entry and must not outlive it; registry_key_of_entry gives an
// owning copy.
std::optional<RegistryKeyView> registry_key_view_of_entry(const CatalogEntry& entry) {
  const std::string_view id = entry.id;
  if (id == kReapackComponentId) return RegistryKeyView{kReapackRemote, "", kReapackPackage};
  const ReapackIndexOrigin* origin = index_origin(entry);
  const std::string_view category = entry.category ? std::string_view(*entry.category) : "";
  if (id.starts_with("ext:")) {
    return RegistryKeyView{origin ? std::string_view(origin->name) : kExtensionsRemote, category,
                           id.substr(4)};
  }
  if (id.starts_with("pkg:") && origin) {
    // The package is what follows the last slash: "pkg:repo/dir/tool.lua" gives "tool.lua".
    return RegistryKeyView{origin->name, category, id.substr(id.rfind('/') + 1)};
  }
  return std::nullopt;
}

std::optional<RegistryKey> registry_key_of_entry(const CatalogEntry& entry) {
  const auto view = registry_key_view_of_entry(entry);
  if (!view) return std::nullopt;
  return RegistryKey{std::string(view->remote), std::string(view->category),
                     std::string(view->package)};
}

bool registry_entry_matches(const CatalogEntry& entry, const RegistryEntry& registry_entry) {
  const auto key = registry_key_view_of_entry(entry);
  if (!key) return false;
  const bool same_package =
      key->remote == registry_entry.remote && key->package == registry_entry.package;
  // The key made for ReaPack has an empty category while the registry holds another, so comparing
  // categories would never find it.
  if (entry.id == kReapackComponentId) return same_package;
  return same_package && key->category == registry_entry.category;
}

const Release* reference_release(const CatalogEntry& entry) {
  // A stable release wins even over a newer prerelease, which serves only where no stable one
  // exists. The result is null when there is neither.
  if (const Release* stable = newest_release(entry, false)) return stable;
  return newest_release(entry, true);
}

bool any_target_missing(const fs::path& resource_dir, const CatalogEntry& entry,
                        std::span<const std::string> paths, FileLookup& files) {
  const auto missing = [&](std::string_view path) {
    // An empty path names no file and is never missing.
    return !path.empty() && !files.exists(resource_dir, path);
  };
  if (std::ranges::any_of(paths, missing)) return true;
  const Release* release = reference_release(entry);
  if (!release) return false;
  // Read where they lie: the overview asks this of every installed package.
  return std::ranges::any_of(release->files, [&](const ReleaseFile& file) {
    // Targets also in `paths` were checked above: with "a" recorded and "a" and "b" released, only
    // "b" is looked up here.
    return std::ranges::find(paths, file.target) == paths.end() && missing(file.target);
  });
}

}  // namespace orvn
