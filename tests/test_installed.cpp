// What an installation holds of a catalog entry: REAPER's own version, the
// registry, state.json, and files on disk with their script headers, asked
// in that order; and the registry keys that tie entries to ReaPack's records.
#include <gtest/gtest.h>

#include "catalog/installed.hpp"
#include "support/catalog_fixtures.hpp"

namespace orvn {
namespace {

namespace fs = std::filesystem;
using test::package_entry;
using test::release;

// The defaults let a case name just the version: Answer{"1.4"} also demands no foreign owner and
// no missing files.
struct Answer {
  std::string version;  // "" for installed without a version
  std::optional<std::string> owner;
  bool missing_files = false;
};

// The answer in a form that compares version texts, not version order.
std::optional<Answer> answer(const std::optional<InstalledInfo>& info) {
  // Keeps two cases apart: no info at all means not installed and stays empty, while info without
  // a version becomes an Answer with an empty version text.
  if (!info) return std::nullopt;
  return Answer{info->version ? info->version->text : "", info->owner, info->missing_files};
}

// A failed ASSERT leaves this helper and not the calling test, so later checks of that test still
// run. The has_value comparison comes first because the lines after it dereference got.
void expect_answer(const std::optional<InstalledInfo>& info, const std::optional<Answer>& want) {
  const auto got = answer(info);
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want) return;
  EXPECT_EQ(got->version, want->version);
  EXPECT_EQ(got->owner, want->owner);
  EXPECT_EQ(got->missing_files, want->missing_files);
}

class Installed : public ::testing::Test {
 protected:
  // Opens the registry and the state anew on each call. Tests change the folder between two calls
  // and expect the second answer to follow, which a context kept in the fixture would not show.
  std::optional<InstalledInfo> info(const CatalogEntry& entry) {
    InstalledContext context = open_registry_and_state(folder_.install());
    return installed_info(folder_.install(), entry, context);
  }

  // The installation that info() reads. GoogleTest builds a new fixture object for each test, so
  // what one test writes through this member is not carried to the next by it.
  test::InstallFolder folder_;
  // Two files in its newest stable release; a pre-release adds a third.
  const CatalogEntry tool_ = package_entry(
      "Other Scripts", "Tools", "tool.lua",
      {release("2.0",
               {"Scripts/Other/tool.lua", "Scripts/Other/tool-lib.lua", "Scripts/Other/x.lua"},
               true),
       release("1.5", {"Scripts/Other/tool.lua", "Scripts/Other/tool-lib.lua"})});
};

TEST_F(Installed, ReaperVersionComesFromTheProgramFolder) {
  const CatalogEntry reaper{.id = "reaper",
                            .name = "REAPER",
                            .releases = {release("7.30")},
                            .kind = ComponentKind::Reaper};
  expect_answer(info(reaper), std::nullopt);  // no whatsnew.txt: no version, not installed
  // The version is taken from the line's start, without its "v": "v7.28 - December 9 2024" gives
  // 7.28. The catalog's 7.30 plays no part in the answer.
  folder_.write("whatsnew.txt", "v7.28 - December 9 2024\n  + something\n");
  expect_answer(info(reaper), Answer{"7.28"});
  // whatsnew.txt is still on disk, but without a program folder there is no place to look for it,
  // so REAPER counts as not installed.
  folder_.install().program_dir.reset();
  expect_answer(info(reaper), std::nullopt);
}

// Each source names another version, so the answer shows which one was asked: 9.9 in the script
// header, 1.1 in state.json, 1.2 in the registry.
TEST_F(Installed, RegistryWinsOverStateAndFiles) {
  folder_.write("Scripts/Other/tool.lua", "-- @version 9.9\n");
  // The record lists no files, so the missing flag can come just from the targets of the stable
  // release 1.5, of which tool-lib.lua is not on disk.
  folder_.record_state(tool_.id, {{"version", "1.1"}, {"files", nlohmann::json::array()}});
  expect_answer(info(tool_), Answer{"1.1", std::nullopt, true});  // tool-lib.lua is absent
  // Stored as "v1.2" but reported as "1.2": the leading v is dropped when the version is read.
  folder_.register_package("Other Scripts", "Tools", "tool.lua", "v1.2",
                           {"Scripts/Other/tool.lua", "Scripts/Other/tool-lib.lua"});
  // Completes the targets, so the last answer differs from the one before in the missing flag as
  // well as in the version.
  folder_.write("Scripts/Other/tool-lib.lua");
  expect_answer(info(tool_), Answer{"1.2", std::nullopt, false});
}

TEST_F(Installed, MissingFilesCountTheReferenceReleaseTargetsToo) {
  folder_.write("Scripts/Other/tool.lua");
  // The registry lists only tool.lua; the stable release also names tool-lib.lua.
  folder_.register_package("Other Scripts", "Tools", "tool.lua", "1.5", {"Scripts/Other/tool.lua"});
  // The one file the registry lists is there, yet the package is incomplete: the check joins the
  // recorded paths with the targets of the reference release, and tool-lib.lua is missing from
  // disk.
  expect_answer(info(tool_), Answer{"1.5", std::nullopt, true});
  folder_.write("Scripts/Other/tool-lib.lua");
  expect_answer(info(tool_), Answer{"1.5", std::nullopt, false});
}

// No script is written to disk in this test, so a record that is passed over ends in "not
// installed", and the usable one reports its files as missing.
TEST_F(Installed, StateRecordsWithoutAUsableVersionFallThroughToTheFiles) {
  struct Case {
    const char* name;
    nlohmann::json record;
    std::optional<Answer> want;
  };
  // A usable version is a non-empty string inside an object. In the last case the members 5 and
  // [3] name no path; they are skipped without spoiling the version beside them.
  const std::vector<Case> cases = {
      {"empty version", {{"version", ""}}, std::nullopt},
      {"number version", {{"version", 3}}, std::nullopt},
      {"not an object", 7, std::nullopt},
      // Odd members of "files" are passed over; the rest are checked.
      {"usable",
       {{"version", "1.5"},
        {"files", {{"Scripts/Other/tool.lua", ""}, 5, {3}, {"Scripts/Other/tool-lib.lua"}}}},
       Answer{"1.5", std::nullopt, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    folder_.record_state(tool_.id, c.record);
    expect_answer(info(tool_), c.want);
  }
}

TEST_F(Installed, HandInstalledScriptsTellTheirVersionByHeader) {
  struct Case {
    const char* name;
    std::string tool;  // content of tool.lua; absent file when empty
    std::string lib;   // content of tool-lib.lua; absent file when empty
    std::optional<Answer> want;
  };
  // One target on disk is enough to count as installed, and the absent one is not reported as
  // missing here, unlike with a registry or state record. Headers that disagree, 1.4 against 1.3,
  // leave the package installed with no version.
  const std::vector<Case> cases = {
      {"header", "-- @version 1.4\n", "", Answer{"1.4"}},
      {"no header", "print(1)\n", "", Answer{""}},
      {"agreeing headers", "-- @version 1.4\n", "-- @version 1.4\n", Answer{"1.4"}},
      {"disagreeing headers", "-- @version 1.4\n", "-- @version 1.3\n", Answer{""}},
      {"only the second file", "", "-- @version 1.3\n", Answer{"1.3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case; in a shared one, the tool.lua of an earlier case would still answer
    // in "only the second file".
    test::InstallFolder folder;
    if (!c.tool.empty()) folder.write("Scripts/Other/tool.lua", c.tool);
    if (!c.lib.empty()) folder.write("Scripts/Other/tool-lib.lua", c.lib);
    InstalledContext context = open_registry_and_state(folder.install());
    expect_answer(installed_info(folder.install(), tool_, context), c.want);
  }
  // The pre-release's extra target alone does not make the package installed.
  test::InstallFolder folder;
  // x.lua is a target of the pre-release 2.0 alone. The reference release is the stable 1.5, so
  // its header is not even a hint.
  folder.write("Scripts/Other/x.lua", "-- @version 2.0\n");
  InstalledContext context = open_registry_and_state(folder.install());
  expect_answer(installed_info(folder.install(), tool_, context), std::nullopt);
}

// Sharing tool-lib.lua with one registered package is enough. The owner text is that row's remote
// and package name, and the version stays empty although both headers agree on 1.5. The
// "Unrelated" row shares no file and is not named.
TEST_F(Installed, AFileOfAnotherPackageMakesTheEntryForeign) {
  folder_.write("Scripts/Other/tool.lua", "-- @version 1.5\n");
  folder_.write("Scripts/Other/tool-lib.lua", "-- @version 1.5\n");
  folder_.register_package("Unrelated", "Tools", "other.lua", "1.0", {"Scripts/Other/other.lua"});
  folder_.register_package("Someone Else", "Tools", "tools-bundle.lua", "3.0",
                           {"Scripts/Other/a.lua", "Scripts/Other/tool-lib.lua"});
  expect_answer(info(tool_), Answer{"", "Someone Else / tools-bundle.lua", false});
}

TEST_F(Installed, UnsafeTargetsAreMissingOrAbsent) {
  const CatalogEntry odd = package_entry("Other Scripts", "Tools", "odd.lua",
                                         {release("1.0", {"Scripts\\odd.lua", "Scripts/odd.lua"})});
  folder_.write("Scripts/odd.lua", "-- @version 1.0\n");
  // On Linux a backslash is an ordinary character in a file name, so this file does exist. The
  // target is still refused for its form, not for its absence.
  folder_.write("Scripts\\odd.lua");
  // On disk only the safe target counts.
  expect_answer(info(odd), Answer{"1.0"});
  // The record lists just the good path, which is on disk. The missing flag therefore comes from
  // the release's backslash target: with a record present, a refused target counts as missing
  // instead of being passed over.
  folder_.record_state(odd.id, {{"version", "1.0"}, {"files", {{"Scripts/odd.lua", ""}}}});
  expect_answer(info(odd), Answer{"1.0", std::nullopt, true});
}

// Looking at an installation must not leave traces in it: after reads that find nothing, neither
// ReaPack's folder nor the program's own has been created.
TEST_F(Installed, ReadingCreatesNothingAndSurvivesABrokenRegistry) {
  expect_answer(info(tool_), std::nullopt);
  EXPECT_TRUE(registry_catalog_entries(folder_.install()).empty());
  EXPECT_FALSE(fs::exists(folder_.path() / "ReaPack"));
  EXPECT_FALSE(fs::exists(folder_.path() / "Orvenast"));

  // Both stores are unreadable. They must come out as empty, not as an error, so that the search
  // goes on to the script header and still finds 1.5.
  folder_.write("ReaPack/registry.db", "this is not a database");
  folder_.write("Orvenast/state.json", "[1, 2");
  folder_.write("Scripts/Other/tool.lua", "-- @version 1.5\n");
  InstalledContext context = open_registry_and_state(folder_.install());
  EXPECT_TRUE(context.entries.empty());
  EXPECT_TRUE(context.state.empty());
  expect_answer(installed_info(folder_.install(), tool_, context), Answer{"1.5"});
  EXPECT_TRUE(registry_catalog_entries(folder_.install()).empty());
}

// The map keeps the version text untouched, "v1.0" with its v and "2.0 beta" with its space, and
// an empty category is a valid part of a key. Both ways of getting the map must agree.
TEST_F(Installed, RegistryVersionMapHoldsEveryEntryAsStored) {
  folder_.register_package("A", "Cat", "one.lua", "v1.0");
  folder_.register_package("B", "", "two.lua", "2.0 beta");
  const RegistryVersionMap want = {{RegistryKey{"A", "Cat", "one.lua"}, "v1.0"},
                                   {RegistryKey{"B", "", "two.lua"}, "2.0 beta"}};
  EXPECT_EQ(registry_catalog_entries(folder_.install()), want);
  EXPECT_EQ(registry_version_map(open_registry_and_state(folder_.install())), want);
}

// ---- registry keys -----------------------------------------------------------

TEST(RegistryKeys, OfEachKindOfEntry) {
  // ReaPack is given no category here, and its key has an empty one.
  const CatalogEntry reapack{.id = "ext:reapack",
                             .origin = GithubReleaseOrigin{"cfillion/reapack"}};
  CatalogEntry sws{.id = "ext:reaper-oss_SWS.ext",
                   .category = "Extensions",
                   .origin = GithubReleaseOrigin{"x/y"}};
  // The same extension from two origins: from a GitHub release it is filed under "ReaTeam
  // Extensions", from an index under that index's own name. The package name is the id without its
  // "ext:" prefix.
  CatalogEntry indexed_ext = sws;
  indexed_ext.origin = ReapackIndexOrigin{test::kExtensionsUrl, "My Extensions"};
  const CatalogEntry nested = package_entry("Idx", "A/B", "pkg.lua", {});
  const CatalogEntry reaper{.id = "reaper"};

  using Key = std::optional<RegistryKey>;
  EXPECT_EQ(registry_key_of_entry(reapack), Key(RegistryKey{"ReaPack", "", "ReaPack.ext"}));
  EXPECT_EQ(registry_key_of_entry(sws),
            Key(RegistryKey{"ReaTeam Extensions", "Extensions", "reaper-oss_SWS.ext"}));
  EXPECT_EQ(registry_key_of_entry(indexed_ext),
            Key(RegistryKey{"My Extensions", "Extensions", "reaper-oss_SWS.ext"}));
  EXPECT_EQ(registry_key_of_entry(nested), Key(RegistryKey{"Idx", "A/B", "pkg.lua"}));
  EXPECT_EQ(registry_key_of_entry(reaper), std::nullopt);
}

// This ReaPack entry has no origin, so the match rests on its id. Its own key has an empty
// category, yet a row filed under "Extensions" is accepted; the package name is still compared by
// case.
TEST(RegistryKeys, MatchingComparesExactlyButReaPackIgnoresItsCategory) {
  const CatalogEntry reapack{.id = "ext:reapack"};
  const CatalogEntry sws{.id = "ext:reaper-oss_SWS.ext",
                         .category = "Extensions",
                         .origin = GithubReleaseOrigin{"x/y"}};
  auto row = [](std::string remote, std::string category, std::string package) {
    return RegistryEntry{.remote = remote, .category = category, .package = package};
  };
  EXPECT_TRUE(registry_entry_matches(reapack, row("ReaPack", "Extensions", "ReaPack.ext")));
  EXPECT_FALSE(registry_entry_matches(reapack, row("ReaPack", "", "reapack.ext")));
  EXPECT_TRUE(
      registry_entry_matches(sws, row("ReaTeam Extensions", "Extensions", "reaper-oss_SWS.ext")));
  EXPECT_FALSE(
      registry_entry_matches(sws, row("ReaTeam Extensions", "extensions", "reaper-oss_SWS.ext")));
  // An entry without a key matches no row, not even one whose fields are all empty.
  EXPECT_FALSE(registry_entry_matches(CatalogEntry{.id = "reaper"}, row("", "", "")));
}

// The ReaPack row lists a plugin file that was never written, hence the missing flag. The SWS row
// and its release name no files, so nothing can be missing there.
TEST_F(Installed, ReaPackAndExtensionsFromOtherSourcesFindTheirRegistryRows) {
  folder_.register_package("ReaPack", "Extensions", "ReaPack.ext", "1.2.4",
                           {"UserPlugins/reaper_reapack-x86_64.so"});
  folder_.register_package("ReaTeam Extensions", "Extensions", "reaper-oss_SWS.ext", "2.14.0.3");
  const CatalogEntry reapack{.id = "ext:reapack",
                             .releases = {release("1.2.5")},
                             .origin = GithubReleaseOrigin{"cfillion/reapack"}};
  const CatalogEntry sws{.id = "ext:reaper-oss_SWS.ext",
                         .releases = {release("2.14.0.3")},
                         .category = "Extensions",
                         .origin = GithubReleaseOrigin{"x/y"}};
  expect_answer(info(reapack), Answer{"1.2.4", std::nullopt, true});
  expect_answer(info(sws), Answer{"2.14.0.3"});
}

// ---- reference release and target lists ---------------------------------------

TEST(ReferenceRelease, PrefersStableThenTheLaterOfEqualVersions) {
  // 1.0 and 1.0.0 are equal as versions, so the one further down the list wins, index 2. The 2.0
  // is newer but a pre-release, and is passed over while a stable release exists.
  CatalogEntry entry = package_entry(
      "I", "C", "p", {release("2.0", {"a"}, true), release("1.0", {"b"}), release("1.0.0", {"c"})});
  EXPECT_EQ(reference_release(entry), &entry.releases[2]);
  // With pre-releases alone, the newest of them is taken. The returned pointer goes into
  // entry.releases, so it must be asked for again after each change of that list.
  entry.releases = {release("2.0", {"a"}, true), release("3.0", {"b"}, true)};
  EXPECT_EQ(reference_release(entry), &entry.releases[1]);
  entry.releases.clear();
  EXPECT_EQ(reference_release(entry), nullptr);
}

TEST(ReferenceRelease, RecordedPathsAndTargetsMissAndEmptyPathsNever) {
  const CatalogEntry entry = package_entry("I", "C", "p", {release("1.0", {"x", "y", "x"})});
  const std::vector<std::string> paths = {"y", "z"};
  test::TempDir dir;
  test::write_file(dir / "y", "");
  test::write_file(dir / "z", "");
  // One lookup serves the whole test while files are created and removed between the calls, so
  // each answer has to follow the disk and not an earlier look.
  FileLookup files;
  EXPECT_TRUE(any_target_missing(dir.path(), entry, paths, files));  // the target x
  test::write_file(dir / "x", "");
  EXPECT_FALSE(any_target_missing(dir.path(), entry, paths, files));
  fs::remove(dir / "z");
  EXPECT_TRUE(any_target_missing(dir.path(), entry, paths, files));  // the recorded z

  const CatalogEntry none = package_entry("I", "C", "q", {});
  test::write_file(dir / "a/b.txt", "");
  fs::create_directories(dir / "folder");
  // This entry has no release, so just the recorded paths count. The empty path is skipped, and a
  // folder counts as present.
  EXPECT_FALSE(
      any_target_missing(dir.path(), none, std::vector<std::string>{"", "a/b.txt", "folder"}, files));
  EXPECT_TRUE(any_target_missing(dir.path(), none, std::vector<std::string>{"a/b.txt", "nope"}, files));
  // This path leaves the folder and comes back to a/b.txt, which exists. It counts as missing all
  // the same, because of the ".." in it.
  EXPECT_TRUE(any_target_missing(
      dir.path(), none,
      std::vector<std::string>{"../" + dir.path().filename().string() + "/a/b.txt"}, files));
  EXPECT_FALSE(any_target_missing(dir.path(), none, std::vector<std::string>{}, files));
}

}  // namespace
}  // namespace orvn
