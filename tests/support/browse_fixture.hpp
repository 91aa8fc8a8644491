// A synthetic catalog of 50,000 packages in 20 indexes (250 of them in
// ReaTeam Extensions, whose packages get the full installed-state rules with
// their file checks), against an installation whose ReaPack registry holds
// 2,000 of them. One name in twenty carries a word outside ASCII, so ICU's
// lower-casing is exercised. Shared by the browser's tests and its benchmark.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "catalog/refresh.hpp"
#include "manager/durable_write.hpp"
#include "manager/install.hpp"
#include "manager/paths.hpp"
#include "registry/reapack_registry.hpp"
#include "repos.hpp"

namespace orvn::test {

inline constexpr std::size_t kBrowseEntries = 50000;
inline constexpr std::size_t kBrowseIndexes = 20;
inline constexpr std::size_t kBrowseExtensionEntries = 250;
inline constexpr std::size_t kBrowseRegistered = 2000;

namespace browse_detail {

constexpr std::array<std::string_view, 24> kWords = {
    "item", "track", "glue",   "split",  "marker", "region", "envelope", "midi",
    "note", "fade",  "color",  "render", "tempo",  "take",   "volume",   "pan",
    "mute", "solo",  "select", "move",   "cursor", "loop",   "grid",     "send"};
constexpr std::array<std::string_view, 6> kForeignWords = {"Über",  "Échelle", "Großer",
                                                           "Ärger", "Ñandú",   "Звук"};
constexpr std::array<std::string_view, 4> kAuthors = {"amagalma", "mpl", "X-Raym", "Lokasenna"};
constexpr std::array<ComponentKind, 4> kKinds = {ComponentKind::Script, ComponentKind::Script,
                                                 ComponentKind::Effect, ComponentKind::Theme};

// A fixed sequence, so every run browses the same catalog.
struct Lcg {
  std::uint64_t state = 0x2545F4914F6CDD1DULL;
  std::size_t next(std::size_t below) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>((state >> 33) % below);
  }
};

inline std::string words(Lcg& random, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += ' ';
    text += kWords[random.next(kWords.size())];
  }
  return text;
}

inline Release make_release(std::string version, const std::string& target, bool prerelease) {
  return Release{
      .version = parse_version(version),
      .files = {ReleaseFile{.url = "https://files.example.test/" + target, .target = target}},
      .prerelease = prerelease};
}

inline CatalogEntry make_entry(Lcg& random, std::size_t i) {
  // Each index's packages follow one another, as the refresh merges them.
  const bool extension = i < kBrowseExtensionEntries;
  const std::size_t number =
      extension ? 0
                : (i - kBrowseExtensionEntries) * (kBrowseIndexes - 1) /
                      (kBrowseEntries - kBrowseExtensionEntries);
  const std::string index = extension ? std::string(kBuiltinRepositories[1].name)
                                      : fmt::format("Synthetic {:02}", number);
  const std::string url = extension ? std::string(kBuiltinRepositories[1].url)
                                    : fmt::format("https://example.test/{:02}/index.xml", number);
  const std::string category = fmt::format("Category {:02}", random.next(30));
  std::string name = fmt::format("{}_{}", kAuthors[random.next(kAuthors.size())], words(random, 3));
  if (i % 20 == 0) name += fmt::format(" {}", kForeignWords[random.next(kForeignWords.size())]);
  name += fmt::format(" {}.lua", i);
  const std::string target = fmt::format("Scripts/{}/{}/{}", index, category, name);

  CatalogEntry entry{
      .id = fmt::format("pkg:{}/{}/{}", index, category, name),
      .name = name,
      .description = words(random, 12 + random.next(20)) + ".\n\n  Written for tests.",
      .category = category,
      .origin = ReapackIndexOrigin{url, index},
      .kind = kKinds[random.next(kKinds.size())]};
  const std::size_t releases = 1 + random.next(3);
  for (std::size_t r = releases; r-- > 0;) {
    entry.releases.push_back(make_release(fmt::format("1.{}", r), target, r == 2 && i % 10 == 0));
  }
  return entry;
}

}  // namespace browse_detail

inline Catalog synthetic_browse_catalog() {
  browse_detail::Lcg random;
  Catalog catalog;
  catalog.entries.reserve(kBrowseEntries);
  for (std::size_t i = 0; i < kBrowseEntries; ++i)
    catalog.entries.push_back(browse_detail::make_entry(random, i));
  catalog.index_entries();
  return catalog;
}

// A portable installation in `dir` whose registry records every 24th
// package of the other repositories: as online, one release behind, or
// written with a "v". Every 50th extension's file lies on disk without a
// record, two of them claimed by a registered package. Answers an error
// text, empty on success.
inline std::string make_browse_install(const Catalog& catalog, const std::filesystem::path& dir,
                                       Install& install) {
  std::filesystem::create_directories(dir);
  install = Install{.id = "p-000000000000",
                    .label = "browse",
                    .kind = InstallKind::Portable,
                    .platform = build_platform(),
                    .program_dir = dir,
                    .resource_dir = dir};
  auto opened = open_reapack_registry(dir, RegistryAccess::Create);
  if (!opened || !*opened) return "cannot create the registry";
  ReapackRegistry& registry = **opened;
  if (!registry.connection.exec("PRAGMA synchronous = OFF")) return "pragma failed";
  std::size_t registered = 0;
  for (std::size_t i = kBrowseExtensionEntries; registered < kBrowseRegistered;
       i += 24, ++registered) {
    const CatalogEntry& entry = catalog.entries[i];
    const auto& origin = std::get<ReapackIndexOrigin>(entry.origin);
    const std::string& newest = entry.releases.front().version.text;
    const std::string version = registered % 4 == 0   ? "1.0"
                                : registered % 4 == 1 ? "v" + newest
                                                      : newest;
    RegSpec spec{.remote = origin.name,
                 .category = *entry.category,
                 .package = entry.name,
                 .kind = 1,
                 .version = version,
                 .files = {RegFile{.path = entry.releases.front().files.front().target}}};
    if (registered < kBrowseExtensionEntries / 100) {
      spec.files.push_back(
          RegFile{.path = catalog.entries[registered * 100].releases.front().files.front().target});
    }
    if (!registry_upsert_entry(registry, spec)) return "cannot write the registry";
  }
  for (std::size_t i = 0; i < kBrowseExtensionEntries; i += 50) {
    const std::string& target = catalog.entries[i].releases.front().files.front().target;
    std::filesystem::create_directories((dir / target).parent_path());
    if (!replace_file_atomically(dir / target, fmt::format("-- @version 1.{}\n", i % 3)))
      return "cannot write a script";
  }
  return {};
}

}  // namespace orvn::test
