// What one REAPER installation holds of one catalog entry. Four sources are
// asked in a fixed order: REAPER's own version, ReaPack's registry, our own
// state.json, and last the files on disk with their script headers. Every
// source that cannot be read counts as knowing nothing, so a view built from
// these answers never fails.
#pragma once

#include <compare>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "detect.hpp"
#include "manager/component_state.hpp"
#include "manager/install.hpp"
#include "manager/version.hpp"
#include "registry/reapack_registry.hpp"
#include "sources/catalog_entry.hpp"

namespace orvn {

// Absent altogether when the component counts as not installed.
struct InstalledInfo {
  // Absent when files exist but no version could be read from them.
  std::optional<Version> version;
  // "{remote} / {package}" of the registry entry that owns one of the
  // component's files although it is another package.
  std::optional<std::string> owner;
  bool missing_files = false;
  bool operator==(const InstalledInfo&) const = default;
};

// How ReaPack would record a catalog entry in its registry.
struct RegistryKey {
  std::string remote;
  std::string category;
  std::string package;
  auto operator<=>(const RegistryKey&) const = default;
};

// The same key borrowed from a catalog entry, so a lookup allocates nothing.
struct RegistryKeyView {
  std::string_view remote;
  std::string_view category;
  std::string_view package;
  bool operator==(const RegistryKeyView&) const = default;
};

inline RegistryKeyView key_view(const RegistryKey& key) {
  return {key.remote, key.category, key.package};
}

struct RegistryKeyHash {
  using is_transparent = void;
  std::size_t operator()(const RegistryKeyView& key) const noexcept;
  std::size_t operator()(const RegistryKey& key) const noexcept { return (*this)(key_view(key)); }
};

struct RegistryKeyEqual {
  using is_transparent = void;
  static RegistryKeyView view(const RegistryKey& key) { return key_view(key); }
  static RegistryKeyView view(const RegistryKeyView& key) { return key; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return view(a) == view(b);
  }
};

template <class T>
using RegistryKeyMap = std::unordered_map<RegistryKey, T, RegistryKeyHash, RegistryKeyEqual>;

// (remote, category, package) -> the installed version text as stored.
using RegistryVersionMap = RegistryKeyMap<std::string>;

// One installation's registry and state, read once for one overview or
// browse request and dropped at its end (which closes the registry).
struct InstalledContext {
  std::vector<RegistryEntry> entries;  // id order; empty when unreadable
  std::optional<ReapackRegistry> registry;
  // `entries` is what the registry holds (the open registry could be read).
  bool entries_read = false;
  ComponentStateMap state;
  // (remote, category, package) -> position of its entry in `entries`.
  RegistryKeyMap<std::size_t> by_key;
  // Registered file path -> position of its entry; made when first needed.
  std::optional<std::unordered_map<std::string_view, std::size_t>> by_path;
  FileLookup files;
  // Whether REAPER runs from the installation's program folder, when that
  // was looked up with the rest; the overview looks it up otherwise.
  std::optional<bool> reaper_running;
};

// Never creates the ReaPack folder or the database. The views read with
// ReadOnly; planning opens with ReadWrite so the registry's writable flag
// tells whether a plan's registry steps could be applied.
InstalledContext open_registry_and_state(const Install& install,
                                         RegistryAccess access = RegistryAccess::ReadOnly);
// Fills `by_path` from the entries read, once.
void index_registry_paths(InstalledContext& context);
// The entry among those read that registers exactly this path (bytes
// compared); needs index_registry_paths first.
const RegistryEntry* registry_owner_in(const InstalledContext& context, std::string_view path);
RegistryVersionMap registry_catalog_entries(const Install& install);
// The same map from a context already read, so a view reads the registry once.
RegistryVersionMap registry_version_map(const InstalledContext& context);

// Not const: the file rule asks the open registry who owns a path.
std::optional<InstalledInfo> installed_info(const Install& install, const CatalogEntry& entry,
                                            InstalledContext& context);

std::optional<RegistryKey> registry_key_of_entry(const CatalogEntry& entry);
// The key as views into `entry` (or into static texts).
std::optional<RegistryKeyView> registry_key_view_of_entry(const CatalogEntry& entry);
bool registry_entry_matches(const CatalogEntry& entry, const RegistryEntry& registry_entry);

// The release whose file list says what a component consists of, whatever
// the update channel: the newest stable release, else the newest of all.
const Release* reference_release(const CatalogEntry& entry);
// Whether one of the recorded `paths`, or a target of the entry's reference
// release that is none of them, is missing from the resource folder.
// A path the safe join refuses counts as missing; empty paths are passed over.
bool any_target_missing(const std::filesystem::path& resource_dir, const CatalogEntry& entry,
                        std::span<const std::string> paths, FileLookup& files);

}  // namespace orvn
