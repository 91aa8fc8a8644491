// Catalog entries from a read index: ids, the best source per place, target
// paths, digests, sections, release order and the maker's package groups.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "sources/reapack_entries.hpp"
#include "support/testutil.hpp"

namespace orvn {
namespace {

using S = std::optional<std::string>;

// A failed read is reported here and gives an empty index, so the caller goes on to fail on its
// own expectations instead of reading a missing value.
ParsedIndex features() {
  auto index = parse_reapack_index(
      test::read_file(std::filesystem::path(ORVN_TEST_DATA_DIR) / "indexes" / "features.xml"));
  EXPECT_TRUE(index);
  return index ? *index : ParsedIndex{};
}

// An index of one category and one package with one version of the given sources.
// The texts are views: they must outlive the index, as literals do.
ParsedIndex one_package(std::string_view category, std::string_view type,
                        std::vector<IndexSource> sources, std::string_view name = "pkg.lua") {
  IndexVersion version{"1.0", std::nullopt, std::nullopt, std::nullopt, std::move(sources)};
  return {"Repo", {{category, {{name, type, std::nullopt, {std::move(version)}, {}}}}}};
}

// Sets only the URL, platform and file. Tests that need a hash, `main` or type assign them to the
// result; as these are views too, the strings behind them must live as long as the source.
IndexSource source(std::optional<std::string_view> platform, std::string_view url = "u",
                   std::optional<std::string_view> file = std::nullopt) {
  return {url, std::nullopt, platform, std::nullopt, file, std::nullopt};
}

// Fixes the index URL, passes false for the flag and gives no essential names, for the tests in
// which only the index and the platform matter.
std::vector<CatalogEntry> entries(const ParsedIndex& index, Platform platform) {
  return index_to_catalog_entries(index, "https://example.com/index.xml", platform, false, {});
}

TEST(ReapackEntries, BuildsEntriesOfARealisticIndex) {
  // The list says "Clean.theme", while the entry it marks is shown under the name "Clean".
  const std::vector<std::string> essential{"Clean.theme"};
  const auto all = index_to_catalog_entries(features(), "https://example.com/index.xml",
                                            Platform::LinuxX86_64, true, essential);
  ASSERT_EQ(all.size(), 2u);
  const CatalogEntry& tool = all[0];
  // A package id is "pkg:" followed by the index name, the category and the package name, joined
  // by "/".
  EXPECT_EQ(tool.id, "pkg:Demo Repo/MIDI Editor/Notes/Demo_Tool.lua");
  EXPECT_EQ(tool.name, "Demo_Tool.lua");
  EXPECT_EQ(tool.kind, ComponentKind::Script);
  EXPECT_EQ(tool.reapack_type, 1u);
  EXPECT_EQ(tool.category, S("MIDI Editor/Notes"));
  EXPECT_EQ(tool.description, S("Tool & helper, needs SWS"));
  EXPECT_EQ(tool.homepage, S("https://example.com/tool"));
  EXPECT_EQ(tool.origin, EntryOrigin(ReapackIndexOrigin{"https://example.com/index.xml", "Demo Repo"}));
  EXPECT_TRUE(tool.pellwick);
  EXPECT_FALSE(tool.essential);
  EXPECT_TRUE(tool.requires_.empty());
  ASSERT_EQ(tool.releases.size(), 2u);
  // Newest first: 1.1beta ranks above 1.0 and, having letters, is a pre-release.
  EXPECT_EQ(tool.releases[0].version.text, "1.1beta");
  EXPECT_TRUE(tool.releases[0].prerelease);
  // The `main` value behind this is " main  midi_editor main ": the repeated word counts once and
  // the order of first appearance stays.
  EXPECT_EQ(tool.releases[0].files.at(0).sections, (std::vector<std::string>{"main", "midi_editor"}));
  const Release& stable = tool.releases[1];
  EXPECT_FALSE(stable.prerelease);
  EXPECT_EQ(stable.author, S("Jane Doe"));
  const std::string folder = "Scripts/Demo Repo/MIDI Editor/Notes/";
  // The first file's hash stands in the index as "1220" and upper-case digits; the release holds
  // the bare digest in lower case. Its `main` is "true", which in the MIDI Editor category means
  // "midi_editor". The helper has no `main` and so no sections, and the icon, whose source has no
  // URL, is kept with an empty one.
  EXPECT_EQ(stable.files,
            (std::vector<ReleaseFile>{
                {"https://example.com/tool.lua?x=1&y=2", folder + "Demo_Tool.lua", {"midi_editor"},
                 "abcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdefabcd"},
                {"https://example.com/helper.lua", folder + "lib/helper.lua", {}, std::nullopt},
                {"", folder + "icon.png", {}, std::nullopt}}));

  const CatalogEntry& theme = all[1];
  EXPECT_EQ(theme.name, "Clean");
  EXPECT_EQ(theme.kind, ComponentKind::Theme);
  EXPECT_TRUE(theme.essential);
  ASSERT_EQ(theme.releases.size(), 1u);
  // A theme goes straight into ColorThemes, without the index and category folders that a script
  // gets.
  EXPECT_EQ(theme.releases[0].files,
            (std::vector<ReleaseFile>{
                {"https://example.com/clean-linux.theme", "ColorThemes/Clean.theme", {}, std::nullopt}}));
}

TEST(ReapackEntries, PlatformScoresPickOneSourcePerTarget) {
  // No source names a file, so all eight share the target made from the package name and only one
  // can stay. "all" comes first in the list, which shows that a closer platform replaces an
  // earlier source.
  const ParsedIndex index = one_package(
      "C", "extension",
      {source("all", "any"), source("win64", "w64"), source("windows-arm64ec", "arm"),
       source("windows", "win"), source("linux64", "l64"), source("linux", "lin"),
       source("win32", "w32"), source("darwin", "mac")});
  struct Case {
    Platform platform;
    const char* url;
  };
  // On 64-bit ARM Linux "linux64" does not fit, so the general "linux" wins there. On x86-64 both
  // fit and "linux64" ranks higher, as "win64" does over "windows" on Win64.
  for (const Case& c : {Case{Platform::Win64, "w64"}, Case{Platform::WinArm64ec, "arm"},
                        Case{Platform::LinuxX86_64, "l64"}, Case{Platform::LinuxAarch64, "lin"},
                        Case{Platform::Darwin64, "mac"}}) {
    const auto all = entries(index, c.platform);
    ASSERT_EQ(all.at(0).releases.size(), 1u);
    EXPECT_EQ(all[0].releases[0].files.at(0).url, c.url) << platform_key(c.platform);
  }
  // Equal scores: the source listed first stays.
  const auto tie = entries(one_package("C", "script", {source("linux", "a"), source("linux", "b")}),
                           Platform::LinuxArmv7l);
  EXPECT_EQ(tie.at(0).releases.at(0).files.at(0).url, "a");
}

// A version listing many files, with targets alike but for their folder:
// each target once, in the order it first appears, from its best source.
TEST(ReapackEntries, ManySourcesKeepOneBestSourcePerTarget) {
  const std::string leaf(40, 'f');
  // Both vectors are filled before the first source is made. The sources hold views into these
  // strings, and a vector that grows afterwards would move the strings away from under them.
  std::vector<std::string> files, urls;
  for (int i = 0; i < 40; ++i) files.push_back(fmt::format("d{}/{}", i, leaf));
  for (int i = 0; i < 80; ++i) urls.push_back(fmt::format("u{}", i));
  std::vector<IndexSource> sources;
  for (int i = 0; i < 40; ++i) sources.push_back(source(std::nullopt, urls[i], files[i]));
  // Listed again, for Linux only: better on Linux, passed over elsewhere.
  for (int i = 0; i < 40; ++i) sources.push_back(source("linux", urls[40 + i], files[i]));
  const ParsedIndex index = one_package("C", "script", sources);
  for (const Platform platform : {Platform::LinuxX86_64, Platform::Win64}) {
    const auto all = entries(index, platform);
    const auto& got = all.at(0).releases.at(0).files;
    ASSERT_EQ(got.size(), 40u);
    // For folder d3 the sources are u3 for any platform and u43 for Linux. Linux expects u43 and
    // Win64 u3, but at position 3 in both cases: a better source takes over the place of the one
    // it replaces.
    const int offset = platform == Platform::LinuxX86_64 ? 40 : 0;
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(got[i].target, "Scripts/Repo/C/" + files[i]);
      EXPECT_EQ(got[i].url, urls[offset + i]);
    }
  }
}

TEST(ReapackEntries, VersionWithoutUsableSourceGivesNoRelease) {
  // Neither source fits x86-64 Linux. The package still gives an entry, only one without releases,
  // and an extension's id is "ext:" and the package name, without index or category.
  const auto all = entries(one_package("C", "extension", {source("win32"), source("darwin64")},
                                       "reaper_x.ext"),
                           Platform::LinuxX86_64);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, "ext:reaper_x.ext");
  EXPECT_EQ(all[0].kind, ComponentKind::Extension);
  EXPECT_TRUE(all[0].releases.empty());
}

TEST(ReapackEntries, TargetPaths) {
  struct Case {
    const char* index;
    const char* category;
    const char* package_type;
    // A source's own type goes before the package's, so an "effect" in a script package lands in
    // Effects. A type that isn't known, such as "nonsense", falls back to the package's.
    std::optional<std::string_view> source_type;
    // An absent or empty file means that the package name is used instead.
    std::optional<std::string_view> file;
    const char* package;
    // No value means that the file has no place: the package type is unknown, there is no name at
    // all, or the path would leave its base folder.
    std::optional<std::string> target;
  };
  // Backslashes separate folders as "/" does, and empty and "." parts drop out. ".." takes back
  // one folder but may not climb above the base: with index "R" and category "a", "../f" gives
  // Scripts/R/f, while "../../f" would leave Scripts/R and gives none. Without an index name the
  // base is Scripts itself, so "../f" in category "C" gives Scripts/f. A category may not climb
  // out either, and for a theme, which has no category folder, "../t" already goes too far.
  const Case cases[] = {
      {"ReaTeam Scripts", "MIDI Editor/Notes", "script", {}, "tool.lua", "p", "Scripts/ReaTeam Scripts/MIDI Editor/Notes/tool.lua"},
      {"R", "C", "script", "effect", "fx.jsfx", "p", "Effects/R/C/fx.jsfx"},
      {"R", "C", "script", "nonsense", {}, "p.lua", "Scripts/R/C/p.lua"},
      {"R", "C", "extension", {}, "reaper_x.so", "p", "UserPlugins/reaper_x.so"},
      {"R", "C", "webinterface", {}, "a\\b/./c.html", "p", "reaper_www_root/a/b/c.html"},
      {"R", "C\\D/E", "script", {}, "a/b\\..\\c\\d/e", "p", "Scripts/R/C/D/E/a/c/d/e"},
      {"R", "C", "script", {}, "\\a\\\\b\\", "p", "Scripts/R/C/a/b"},
      {"R", "C", "autoitem", {}, "x", "p", "AutomationItems/R/C/x"},
      {"R", "C", "script", {}, "", "p.lua", "Scripts/R/C/p.lua"},
      {"R", "C", "script", {}, {}, "", std::nullopt},
      {"R", "C", "unknown", {}, "x", "p", std::nullopt},
      {"R", "../x", "script", {}, "f", "p", std::nullopt},
      {"R", "a/../..", "script", {}, "f", "p", std::nullopt},
      {"R", "a", "script", {}, "../f", "p", "Scripts/R/f"},
      {"R", "a", "script", {}, "../../f", "p", std::nullopt},
      {"R", "C", "theme", {}, "../t", "p", std::nullopt},
      {"R", "C", "theme", {}, "a/../t", "p", "ColorThemes/t"},
      // The index name is one folder as it stands, or the file has no place;
      // an index without a name adds no folder.
      {"", "C", "script", {}, "f", "p", "Scripts/C/f"},
      {"", "C", "script", {}, "../f", "p", "Scripts/f"},
      {"", "C", "script", {}, "../../f", "p", std::nullopt},
      {"..", "C", "script", {}, "f", "p", std::nullopt},
      {".", "C", "effect", {}, "f", "p", std::nullopt},
      {"a/b", "C", "keymap", {}, "f", "p", std::nullopt},
      {"a\\b", "C", "script", {}, "f", "p", std::nullopt},
      {"", "C", "theme", {}, "f", "p", "ColorThemes/f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reapack_target_path(c.index, c.category, c.package_type, c.source_type, c.file,
                                  c.package),
              c.target)
        << c.index << " | " << c.category << " | " << c.file.value_or("-");
  }
}

TEST(ReapackEntries, DigestsAndSections) {
  const std::string hex(64, 'F');
  // White space around the hash and upper-case digits are accepted. "1220" is the multihash prefix
  // for SHA2-256: code 0x12 and a length of 0x20, or 32 bytes. The string needs a name of its own
  // because the source only views it.
  const std::string hash_a = " 1220" + hex + "\t";
  // This has the right prefix and length, but its last character is no hex digit, so no digest
  // comes of it.
  const std::string hash_c = "1220" + hex.substr(1) + "g";
  IndexSource a = source(std::nullopt, "a", "a.lua");
  a.hash = hash_a;
  // "main" is taken once and "MIDI_Editor" as it is spelled. "1" and "TRUE" both stand for the
  // category's default section, here "midi_editor", which is added once. Repeats are told by exact
  // spelling, so "MIDI_Editor" and "midi_editor" both stay.
  a.main = "main MIDI_Editor main 1 TRUE";
  IndexSource b = source(std::nullopt, "b", "b.lua");
  b.hash = hex;  // no multihash prefix
  b.main = "true";
  IndexSource c = source(std::nullopt, "c", "c.lua");
  c.hash = hash_c;
  c.type = "effect";
  c.main = "true";
  const auto files = [&](const char* category) {
    return entries(one_package(category, "script", {a, b, c}), Platform::LinuxX86_64)
        .at(0).releases.at(0).files;
  };
  // Only the first folder of the category decides the default section, with the spaces around it
  // and its case ignored.
  const auto midi = files(" midi EDITOR /Tools");
  EXPECT_EQ(midi[0].sha256, S(std::string(64, 'f')));
  EXPECT_EQ(midi[0].sections, (std::vector<std::string>{"main", "MIDI_Editor", "midi_editor"}));
  EXPECT_EQ(midi[1].sha256, std::nullopt);
  EXPECT_EQ(midi[1].sections, std::vector<std::string>{"midi_editor"});
  EXPECT_EQ(midi[2].sha256, std::nullopt);
  // An effect source is no script, so its default section is "main".
  EXPECT_EQ(midi[2].sections, std::vector<std::string>{"main"});
  // The folder must match as a whole: "MIDI Editors" is another name, so the default is "main".
  EXPECT_EQ(files("MIDI Editors").at(1).sections, std::vector<std::string>{"main"});
}

// A `main` value's words, split at any white space, are the sections; an
// empty or blank value is the default section, and no value none at all.
TEST(ReapackEntries, SectionsFromTheMainValue) {
  struct Case {
    std::optional<std::string_view> main;
    std::vector<std::string> sections;
  };
  // All cases run in the "MIDI Editor" category, which tells two defaults apart: an empty or blank
  // value gives "main" even there, while "true" and "1" give the category's "midi_editor". The
  // bytes C2 A0 and E2 80 83 are a no-break space and an em space in UTF-8, and both split words.
  // In "1 midi_editor TRUE main" the first three words all come to "midi_editor", which leaves two
  // sections.
  const Case cases[] = {
      {std::nullopt, {}},
      {"", {"main"}},
      {" \t ", {"main"}},
      {"midi_editor", {"midi_editor"}},
      {"\xC2\xA0main\xE2\x80\x83midi_editor ", {"main", "midi_editor"}},
      {" main  midi_editor main ", {"main", "midi_editor"}},
      {"true", {"midi_editor"}},
      {"1 midi_editor TRUE main", {"midi_editor", "main"}},
  };
  for (const Case& c : cases) {
    IndexSource s = source(std::nullopt);
    s.main = c.main;
    const auto all = entries(one_package("MIDI Editor", "script", {s}), Platform::LinuxX86_64);
    EXPECT_EQ(all.at(0).releases.at(0).files.at(0).sections, c.sections)
        << c.main.value_or("(none)");
  }
}

TEST(ReapackEntries, ReleasesSortNewestFirstKeepingTies) {
  ParsedIndex index = one_package("C", "script", {source(std::nullopt)});
  auto& versions = index.categories[0].packages[0].versions;
  // Copied out first, because clear() destroys the version it is taken from.
  const IndexVersion proto = versions[0];
  versions.clear();
  for (const char* name : {"1.0", "1.0.1", "1.0beta", "v2", "1.0.0"}) {
    versions.push_back(proto);
    versions.back().name = name;
    // The author carries the listed spelling into the release, so equal versions such as "1.0" and
    // "1.0.0" can be told apart in the result.
    versions.back().author = name;
  }
  std::vector<std::pair<std::string, bool>> order;
  const auto all = entries(index, Platform::Win64);
  for (const Release& r : all.at(0).releases) {
    order.emplace_back(*r.author, r.prerelease);
  }
  // "v2" ranks as 2 and comes first, yet its letter makes it a pre-release. "1.0" and "1.0.0" are
  // equal and stay as listed, and "1.0beta" ranks below both.
  EXPECT_EQ(order, (std::vector<std::pair<std::string, bool>>{
                       {"v2", true}, {"1.0.1", false}, {"1.0", false}, {"1.0.0", false},
                       {"1.0beta", true}}));
}

// Indexes list versions oldest first, newest first or in no order; each
// comes out newest first with equal versions in the order they came.
TEST(ReapackEntries, ReleasesSortNewestFirstFromAnyListedOrder) {
  using Names = std::vector<std::string>;
  struct Case {
    Names listed;
    Names sorted;
  };
  // The cases with equal versions rule out simply turning the list round. "1.0", "2.0", "2", "3"
  // reversed would put "2" before "2.0", but "2.0" was listed first and has to stay ahead.
  const Case cases[] = {
      {Names{"1.0", "1.1", "2.0beta", "2.0"}, Names{"2.0", "2.0beta", "1.1", "1.0"}},
      {Names{"2.0", "1.1", "1.0"}, Names{"2.0", "1.1", "1.0"}},
      {Names{"1", "1.0", "2", "1.0.0"}, Names{"2", "1", "1.0", "1.0.0"}},
      {Names{"1.0", "2.0", "2", "3"}, Names{"3", "2.0", "2", "1.0"}},
      {Names{"3", "2.0", "2", "1"}, Names{"3", "2.0", "2", "1"}},
  };
  for (const Case& c : cases) {
    ParsedIndex index = one_package("C", "script", {source(std::nullopt)});
    auto& versions = index.categories[0].packages[0].versions;
    const IndexVersion proto = versions[0];
    versions.clear();
    for (const std::string& name : c.listed) {
      versions.push_back(proto);
      // A view of a string in `cases`, which outlives the index and its entries.
      versions.back().name = name;
    }
    const auto all = entries(index, Platform::Win64);
    std::vector<std::string> sorted;
    for (const Release& r : all.at(0).releases) {
      sorted.push_back(r.version.text);
    }
    EXPECT_EQ(sorted, c.sorted) << c.listed.front();
  }
}

TEST(ReapackEntries, EssentialAndThemeNames) {
  // Three packages are made from one: a theme, a theme whose name starts with a dot, and an
  // extension. Copies of the first package get a new name and, for the last, a new type.
  ParsedIndex index = one_package("C", "theme", {source(std::nullopt)}, "Dark Night.ReaperThemeZip");
  index.categories[0].packages.push_back(index.categories[0].packages[0]);
  index.categories[0].packages[1].name = ".hidden";
  index.categories[0].packages.push_back(index.categories[0].packages[0]);
  index.categories[0].packages[2].name = "reaper_sws.ext";
  index.categories[0].packages[2].type = "extension";
  // An entry can be named by its full id too, not just by the package name as in the test of the
  // realistic index.
  const std::vector<std::string> essential{"ext:reaper_sws.ext"};
  const auto all = index_to_catalog_entries(index, "u", Platform::Win64, false, essential);
  // The ending ".ReaperThemeZip" stays part of the name shown.
  EXPECT_EQ(all[0].name, "Dark Night.ReaperThemeZip");
  // Dropping everything from the last dot would leave this theme without a name, so it is kept
  // whole.
  EXPECT_EQ(all[1].name, ".hidden");
  EXPECT_FALSE(all[1].essential);
  EXPECT_TRUE(all[2].essential);
}

TEST(ReapackEntries, MakerIndexGroups) {
  ParsedIndex index{"Maker", {}};
  // The packages have no versions: the groups come from names, types and categories alone.
  const auto pkg = [](std::string_view name, std::string_view type) {
    return IndexPackage{name, type, std::nullopt, {}, {}};
  };
  index.categories.push_back({"Tools/Mixer", {pkg("mix.jsfx", "effect"), pkg("a.lua", "script"),
                                              pkg("b.lua", "script")}});
  index.categories.push_back({"Solo", {pkg("Solo.jsfx", "effect")}});
  index.categories.push_back({"Two/Effects", {pkg("x.jsfx", "effect"), pkg("y", "extension")}});
  index.categories.back().packages.push_back(pkg("z.jsfx", "effect"));
  // Tools/Mixer has a single effect, so its scripts join that effect in one group, whose id is the
  // effect's. Two/Effects has two effects and no clear head, so each of its packages, the
  // extension included, is a group of its own. The group name is the last folder of the category.
  EXPECT_EQ(index_package_groups(index),
            (std::vector<PackageGroup>{
                {"pkg:Maker/Tools/Mixer/mix.jsfx", "Mixer", "Tools/Mixer",
                 {"pkg:Maker/Tools/Mixer/mix.jsfx", "pkg:Maker/Tools/Mixer/a.lua",
                  "pkg:Maker/Tools/Mixer/b.lua"}},
                {"pkg:Maker/Solo/Solo.jsfx", "Solo", "Solo", {"pkg:Maker/Solo/Solo.jsfx"}},
                {"pkg:Maker/Two/Effects/x.jsfx", "Effects", "Two/Effects", {"pkg:Maker/Two/Effects/x.jsfx"}},
                {"ext:y", "Effects", "Two/Effects", {"ext:y"}},
                {"pkg:Maker/Two/Effects/z.jsfx", "Effects", "Two/Effects", {"pkg:Maker/Two/Effects/z.jsfx"}},
            }));
}

}  // namespace
}  // namespace orvn
