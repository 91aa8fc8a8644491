// Every real ReaPack index in the shared real-data folder, read and turned
// into catalog entries for this machine's platform. The element counts were
// taken independently with xmllint --xpath 'count(//category)' (and
// //reapack, //version, //source).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "manager/paths.hpp"
#include "sources/reapack_entries.hpp"
#include "support/testutil.hpp"

namespace orvn {
namespace {

// The fields start at zero and are filled in this order by the table below, so a row with {}
// expects 0/0/0/0.
struct Counts {
  std::size_t categories = 0, packages = 0, versions = 0, sources = 0;
  bool operator==(const Counts&) const = default;
};

// With this operator a failed comparison prints, for example, 25/884/2530/10947, so the level that
// differs can be seen at once.
std::ostream& operator<<(std::ostream& out, const Counts& c) {
  return out << c.categories << "/" << c.packages << "/" << c.versions << "/" << c.sources;
}

Counts counts_of(const ParsedIndex& index) {
  // Only the number of categories is known up front; the other three keep their zero and are added
  // up in the loops.
  Counts c{index.categories.size()};
  for (const auto& category : index.categories) {
    for (const auto& package : category.packages) {
      ++c.packages;
      for (const auto& version : package.versions) {
        ++c.versions;
        // Sources are counted before any choice by platform, as xmllint counts them in the file.
        c.sources += version.sources.size();
      }
    }
  }
  return c;
}

struct RealIndex {
  const char* path;
  Counts xmllint;
};

// Rows with {} still have to be read without an error, because read_index reports a failed parse
// as a test failure. They expect an index that comes out empty.
const RealIndex kRealIndexes[] = {
    {"ReaScripts/index.xml", {25, 884, 2530, 10947}},
    {"ReaScripts-legacy-2016/index.xml", {13, 98, 137, 143}},
    {"JSFX/index.xml", {11, 143, 321, 2051}},
    {"Extensions/index.xml", {4, 12, 169, 2443}},
    {"reapack-self/index.xml", {1, 1, 46, 286}},
    {"portable-win64/ReaPack/cache/MPL Scripts.xml", {23, 385, 1498, 5012}},
    {"portable-win64/ReaPack/cache/ReaPack.xml", {1, 1, 44, 266}},
    {"portable-win64/ReaPack/cache/ReaTeam Extensions.xml", {4, 11, 133, 1714}},
    {"portable-win64/ReaPack/cache/ReaTeam JSFX.xml", {10, 127, 290, 1937}},
    {"portable-win64/ReaPack/cache/ReaTeam LangPacks.xml", {1, 5, 47, 49}},
    {"portable-win64/ReaPack/cache/ReaTeam Scripts.xml", {24, 834, 2307, 8114}},
    {"portable-win64/ReaPack/cache/ReaTeam Themes.xml", {1, 5, 8, 8}},
    {"portable-win64/ReaPack/cache/X-Raym Scripts.xml", {32, 624, 1130, 1450}},
    {"reapack-test-indexes/future_version.xml", {}},
    {"reapack-test-indexes/invalid_version.xml", {}},
    {"reapack-test-indexes/wrong_root.xml", {}},
    {"reapack-test-indexes/v1_changelog.xml", {1, 1, 1, 1}},
    {"reapack-test-indexes/v1_explicit_sections.xml", {1, 1, 1, 1}},
    {"reapack-test-indexes/v1_metadata.xml", {}},
    {"reapack-test-indexes/v1_missing_platform.xml", {1, 1, 1, 1}},
    {"reapack-test-indexes/v1_missing_source_url.xml", {1, 1, 1, 1}},
    {"reapack-test-indexes/v1_pkg_metadata.xml", {1, 1, 1, 1}},
    {"reapack-test-indexes/v1_src_platform.xml", {1, 1, 1, 3}},
    {"reapack-test-indexes/v1_time.xml", {1, 1, 1, 1}},
    // xmllint counts 1 package: it is a self-closing <reapack/>, which names nothing here.
    {"reapack-test-indexes/v1_unnamed_package.xml", {1, 0, 0, 0}},
    {"reapack-test-indexes/v1_unsupported_type.xml", {1, 1, 1, 1}},
    {"reapack-test-indexes/v1_valid_index.xml", {1, 1, 1, 2}},
};

ParsedIndex read_index(const std::filesystem::path& file) {
  auto index = parse_reapack_index(test::read_file(file));
  // The message is built only when the expectation fails, so error() is not called on a result
  // that holds an index.
  EXPECT_TRUE(index) << file << ": " << index.error().message();
  // A failed parse is recorded and an empty index returned, which lets the loop over the table go
  // on to the remaining files.
  return index ? *index : ParsedIndex{};
}

bool is_lower_hex64(const std::string& text) {
  // The length is checked along with the characters, and upper-case digits are refused, so a
  // digest has one spelling and can be compared as text.
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// What every builder guarantees of an entry's releases.
void check_invariants(const CatalogEntry& entry) {
  // Adds the entry's id to each failure below, which otherwise would not tell which of many
  // entries broke a rule.
  SCOPED_TRACE(entry.id);
  // Starting at 1 compares neighbours and does nothing for an entry with no release or just one.
  // Newer versions come first, and equal ones may stand side by side.
  for (std::size_t i = 1; i < entry.releases.size(); ++i) {
    EXPECT_TRUE(entry.releases[i - 1].version >= entry.releases[i].version);
  }
  for (const Release& release : entry.releases) {
    EXPECT_FALSE(release.files.empty());
    std::set<std::string> targets;
    for (const ReleaseFile& file : release.files) {
      // insert reports false for a target already in the set. Two files with one target would
      // overwrite each other on installation.
      EXPECT_TRUE(targets.insert(file.target).second) << file.target;
      EXPECT_EQ(file.target.find('\\'), std::string::npos) << file.target;
      // These parts match only between other components: "a/../b" contains "/../", but "../b" does
      // not, which is why the joined path is checked as well.
      for (std::string_view part : {"//", "/./", "/../"}) {
        EXPECT_EQ(file.target.find(part), std::string::npos) << file.target;
      }
      // Every target joins below a folder, a ':' in a name included.
      EXPECT_TRUE(safe_join("/resource", file.target)) << file.target;
      if (file.sha256) {
        EXPECT_TRUE(is_lower_hex64(*file.sha256));
      }
      // A set drops repeated values, so equal sizes mean that no section is named twice for a
      // file.
      EXPECT_EQ(std::set<std::string>(file.sections.begin(), file.sections.end()).size(),
                file.sections.size());
    }
  }
}

TEST(RealdataIndexes, EveryIndexReadsWithTheIndependentCounts) {
  ORVN_REQUIRE_REALDATA(realdata);
  for (const RealIndex& real : kRealIndexes) {
    SCOPED_TRACE(real.path);
    const ParsedIndex index = read_index(realdata / real.path);
    // The parsed structure is counted, not the catalog entries, so an element lost in reading
    // cannot be hidden by the later conversion.
    EXPECT_EQ(counts_of(index), real.xmllint);
    const auto entries = index_to_catalog_entries(index, "https://example.com/index.xml",
                                                  build_platform(), false, {});
    // The expected number does not depend on build_platform(): every package that was read gives
    // an entry, whichever systems its sources are for.
    EXPECT_EQ(entries.size(), real.xmllint.packages);
    for (const CatalogEntry& entry : entries) check_invariants(entry);
  }
}

TEST(RealdataIndexes, BrokenFixtureFails) {
  ORVN_REQUIRE_REALDATA(realdata);
  // The whole message is compared, so a change in the wording, the element's name or the position
  // shows up here.
  EXPECT_EQ(parse_reapack_index(test::read_file(realdata / "reapack-test-indexes/broken.xml"))
                .error()
                .message(),
            "parse reapack index: unexpected end of document: element <no_closing_tag> is not "
            "closed at line 2, column 1");
}

TEST(RealdataIndexes, EssentialExtensionsHaveABuildForThisMachine) {
  ORVN_REQUIRE_REALDATA(realdata);
  // Four ids are asked for, but the result below has three: ext:reapack is not among the packages
  // of this index, and an id without a package must not create an entry.
  const std::vector<std::string> essential{"ext:reapack", "ext:reaper-oss_SWS.ext",
                                           "ext:reaper_imgui.ext", "ext:js_ReaScriptAPI.ext"};
  const auto entries =
      index_to_catalog_entries(read_index(realdata / "Extensions/index.xml"),
                               "https://example.com/index.xml", build_platform(), false, essential);
  std::set<std::string> found;
  for (const CatalogEntry& entry : entries) {
    if (!entry.essential) continue;
    found.insert(entry.id);
    const Release* newest = newest_release(entry, false);
    // This has to be an ASSERT, since the next statement dereferences the pointer.
    ASSERT_NE(newest, nullptr) << entry.id;
    // A release may contain other files too, so one shared library below UserPlugins/ is enough.
    // The .so ending ties this check to Linux.
    const bool has_plugin = std::ranges::any_of(newest->files, [](const ReleaseFile& f) {
      return f.target.starts_with("UserPlugins/") && f.target.ends_with(".so");
    });
    EXPECT_TRUE(has_plugin) << entry.id;
  }
  EXPECT_EQ(found, (std::set<std::string>{"ext:reaper-oss_SWS.ext", "ext:reaper_imgui.ext",
                                          "ext:js_ReaScriptAPI.ext"}));
}

TEST(RealdataIndexes, LegacyMainTrueTakesTheCategorysSection) {
  ORVN_REQUIRE_REALDATA(realdata);
  const auto entries = index_to_catalog_entries(
      read_index(realdata / "ReaScripts-legacy-2016/index.xml"), "u", build_platform(), false, {});
  std::size_t registered = 0;
  std::size_t midi = 0;
  for (const CatalogEntry& entry : entries) {
    // In this old form a source only says main="true", without naming a section, so the expected
    // one is derived from the category.
    const std::string section = entry.category == "MIDI Editor" ? "midi_editor" : "main";
    for (const Release& release : entry.releases) {
      for (const ReleaseFile& file : release.files) {
        // The table above gives 143 sources for this index, of which 137 carry the attribute.
        // Files without a section are therefore normal and not counted.
        if (file.sections.empty()) continue;
        ++registered;
        // The comparison gives 0 or 1, so this counts the files of the MIDI editor.
        midi += section == "midi_editor";
        EXPECT_EQ(file.sections, std::vector<std::string>{section}) << entry.id;
      }
    }
  }
  // grep -c 'main="true"' counts 137 sources.
  EXPECT_EQ(registered, 137u);
  // Without this check the test would also pass if no file of the MIDI Editor category were
  // registered.
  EXPECT_GT(midi, 0u);
}

}  // namespace
}  // namespace orvn
