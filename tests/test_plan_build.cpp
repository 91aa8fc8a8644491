// Plan building and its entry points on small catalogs made here.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "detect.hpp"
#include "planner/build.hpp"
#include "support/catalog_fixtures.hpp"
#include "support/planner_fixtures.hpp"
#include "support/testutil.hpp"

namespace orvn {
namespace {

using namespace planner_test;
namespace fs = std::filesystem;

const std::string kReaperUrl = "https://www.reaper.fm/files/7.x/reaper729_linux_x86_64.tar.xz";

// The hash is a parameter because tests need it absent or blank as well as well formed. The single
// release 7.29 supplies the version that later shows up in plan titles and in the state record.
CatalogEntry reaper(std::optional<std::string> sha256 = kHashA) {
  return CatalogEntry{.id = "reaper",
                      .name = "REAPER",
                      .releases = {Release{.version = parse_version("7.29"),
                                           .files = {file(kReaperUrl, "", {}, sha256)}}},
                      .origin = ReaperSiteOrigin{},
                      .kind = ComponentKind::Reaper};
}

// The id is reused in the address, the target and the name, so expected texts follow from it:
// "ext:win" gives the name "Ext ext:win" and the target "UserPlugins/ext:win.so".
CatalogEntry extension(std::string id) {
  CatalogEntry e = entry(id, {file("https://ext.test/" + id + ".so", "UserPlugins/" + id + ".so")},
                         "1.0", "ReaTeam Extensions", "API");
  e.name = "Ext " + id;
  e.kind = ComponentKind::Extension;
  return e;
}

// The file is listed under "main", which is what makes an install plan carry a kb_script_add step
// for it. Tests that need a plain script pass an empty list of requirements. The trailing
// underscore is needed because requires is a C++20 keyword.
CatalogEntry requiring(std::string package, std::vector<std::string> requires_) {
  CatalogEntry e = script(package, {file("https://repo.test/" + package,
                                         "Scripts/Chk/" + package, {"main"})});
  e.requires_ = std::move(requires_);
  return e;
}

// The context is taken from the fixture on each call, so a test can change rows or hashes between
// two calls and the second plan sees the change.
Result<Plan> plan(const Planning& p, Action action, std::vector<std::string> ids) {
  return plan_for_action(p.context(), action, ids);
}

TEST(PlanBuild, InstallPullsAMissingExtension) {
  Planning p;
  p.add(extension("ext:imgui"));
  p.add(requiring("a.lua", {"ext:imgui"}));
  auto got = plan(p, Action::install, {"pkg:Chk/Tools/a.lua"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->title, "Install 2 components");
  // Only a.lua was asked for. The extension it requires is put before it, so the requirement is in
  // place by the time the script is added.
  EXPECT_EQ(got->components, (std::vector<std::string>{"ext:imgui", "pkg:Chk/Tools/a.lua"}));
  // All downloads come first, so a failed fetch happens before any file is placed. Then each
  // component has its own run of steps ending in state_record: three for the extension, four for
  // the script, whose "main" file adds kb_script_add.
  EXPECT_EQ(ops(*got), (std::vector<std::string>{"download", "download", "place_file",
                                                 "registry_upsert", "state_record", "place_file",
                                                 "kb_script_add", "registry_upsert",
                                                 "state_record"}));
  // This one has to be an ASSERT, since the next line reads the first element.
  ASSERT_EQ(got->warnings.size(), 1u);
  EXPECT_EQ(got->warnings[0].kind, PlanWarningKind::added_dependency);
  EXPECT_EQ(got->hosts, (std::vector<std::string>{"ext.test", "repo.test"}));
}

TEST(PlanBuild, GroupMembersComeTogetherExceptForRemovalAndRepair) {
  Planning p;
  p.add(requiring("g1", {}));
  p.add(requiring("g2", {}));
  p.catalog.groups = {PackageGroup{.name = "pkg:Chk/Tools/g1",
                                   .members = {"pkg:Chk/Tools/g1", "pkg:Chk/Tools/g2"}}};
  p.rows = {row("pkg:Chk/Tools/g1", EntryStatus::up_to_date, "1.0"),
            row("pkg:Chk/Tools/g2", EntryStatus::up_to_date, "1.0")};
  const std::vector<std::string> both{"pkg:Chk/Tools/g1", "pkg:Chk/Tools/g2"};
  // The ids are handed over as g2, g1 but the plan lists g1, g2. That is the order of the catalog
  // and of the group's member list, so the order of the request does not decide the result.
  EXPECT_EQ(plan(p, Action::install, {"pkg:Chk/Tools/g2", "pkg:Chk/Tools/g1"})->components, both);
  // Removing one member leaves the other installed, even though they share a group.
  EXPECT_EQ(plan(p, Action::remove, {"pkg:Chk/Tools/g2"})->components,
            std::vector<std::string>{"pkg:Chk/Tools/g2"});
}

TEST(PlanBuild, UpdatesPinsAndProfiles) {
  Planning p;
  p.add(requiring("pinned.lua", {}));
  p.add(requiring("current.lua", {}));
  p.add(requiring("missing.lua", {}));
  p.add(requiring("old.lua", {}));
  // Each script stands for one state: pinned with an update, current, and outdated. missing.lua
  // gets no row on purpose, which is how a component that is not installed looks here.
  p.rows = {row("pkg:Chk/Tools/pinned.lua", EntryStatus::update_available, "0.9"),
            row("pkg:Chk/Tools/current.lua", EntryStatus::up_to_date, "1.0"),
            row("pkg:Chk/Tools/old.lua", EntryStatus::update_available, "0.9")};
  // The index relies on pinned.lua being the first row above, so reordering the rows would pin
  // another script.
  p.rows[0].pinned = true;
  const std::vector<std::string> all{"pkg:Chk/Tools/pinned.lua", "pkg:Chk/Tools/current.lua",
                                     "pkg:Chk/Tools/missing.lua", "pkg:Chk/Tools/old.lua"};
  auto update = plan(p, Action::update, all);
  ASSERT_TRUE(update);
  // Of the four ids only old.lua is left. current.lua has nothing to update and missing.lua is not
  // installed, and both drop out silently. Only the pinned one, which does have an update, earns a
  // warning.
  EXPECT_EQ(update->components, std::vector<std::string>{"pkg:Chk/Tools/old.lua"});
  EXPECT_EQ(update->title, "Update old.lua");
  EXPECT_EQ(messages(update->warnings),
            std::vector<std::string>{"pinned.lua is pinned and was skipped"});
  // The profile entry point takes the same ids but also installs what is missing, so missing.lua
  // joins old.lua. The current script is still left out without a warning, and the pin still
  // holds.
  auto profile = plan_for_install(p.context(), all);
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->components,
            (std::vector<std::string>{"pkg:Chk/Tools/missing.lua", "pkg:Chk/Tools/old.lua"}));
  EXPECT_EQ(profile->warnings.size(), 1u);
  // Leaving out the only requested component gives a successful plan with no steps, not an error.
  // The title then falls back to the counted form, "Update 0 components", whereas a plan for one
  // component names it, as in "Update old.lua".
  auto pinned_only = plan(p, Action::update, {"pkg:Chk/Tools/pinned.lua"});
  ASSERT_TRUE(pinned_only);
  EXPECT_TRUE(pinned_only->steps.empty());
  EXPECT_EQ(pinned_only->title, "Update 0 components");
}

TEST(PlanBuild, UpdateAllLeavesOutUnknownRowsWithoutAReleaseToInstall) {
  Planning p;
  p.add(requiring("unknown.lua", {}));
  CatalogEntry windows_only = extension("ext:win");
  // The release stays but offers no file, so there is nothing to install from it on any platform.
  windows_only.releases[0].files = {};
  p.add(windows_only);
  p.add(requiring("pinned_unknown.lua", {}));
  // All three rows have an unknown status and "?" as version, so they differ only in what stops
  // them: nothing for the first, no release for the second, a pin for the third.
  p.rows = {row("pkg:Chk/Tools/unknown.lua", EntryStatus::unknown, "?"),
            row("ext:win", EntryStatus::unknown, "?"),
            row("pkg:Chk/Tools/pinned_unknown.lua", EntryStatus::unknown, "?")};
  p.rows[2].pinned = true;
  // The flag decides whether rows of unknown status take part. With false none of the three does,
  // and the result is an empty plan, not a failure.
  auto without = plan_for_update_all(p.context(), false);
  ASSERT_TRUE(without);
  EXPECT_TRUE(without->steps.empty());
  EXPECT_EQ(without->title, "Update 0 components");
  auto with = plan_for_update_all(p.context(), true);
  ASSERT_TRUE(with) << with.error().message();
  EXPECT_EQ(with->components, std::vector<std::string>{"pkg:Chk/Tools/unknown.lua"});
  // The texts are compared in order: the component without a release is reported before the pinned
  // one.
  EXPECT_EQ(messages(with->warnings),
            (std::vector<std::string>{
                "Ext ext:win has no release for this platform; it was left out.",
                "pinned_unknown.lua is pinned and was skipped"}));
}

// An installation with a script, an extension built for Windows only and a
// theme whose file is offered only over http, all three installed.
Planning unavailable_here(EntryStatus status) {
  Planning p;
  p.add(script("a.lua", {file("https://repo.test/a.lua", "Scripts/Chk/a.lua", {}, kHashA)}, "1.0"));
  CatalogEntry windows_only = extension("ext:win");
  // A Windows library with no target path. Plans made on the fixture's default platform find no
  // release for ext:win, which the warnings and refusals below depend on.
  windows_only.releases[0].files = {file("https://ext.test/win.dll", "")};
  p.add(windows_only);
  // The http address is what matters here: it decides whether the theme is left out, or planned
  // and listed in http_only. The theme also carries no hash of its own.
  CatalogEntry theme = entry("pkg:Themes/Mods/dark.theme",
                             {file("http://stash.test/29513/Dark.ReaperThemeZip",
                                   "ColorThemes/Dark.ReaperThemeZip")},
                             "1.3", "Themes", "Mods");
  theme.name = "Default 5 Dark";
  theme.kind = ComponentKind::Theme;
  p.add(theme);
  const bool missing = status == EntryStatus::not_installed;
  std::optional<std::string> installed;
  // Missing components keep an empty version. Otherwise up_to_date gives "1.0" and any other
  // status, such as update_available, gives "0.9".
  if (!missing) installed = status == EntryStatus::up_to_date ? "1.0" : "0.9";
  // When installed, the extension's row is unknown with version "?", whatever status was passed
  // in. An update of everything therefore reaches it only when unknown rows are included, which is
  // why the table below passes true.
  p.rows = {row("pkg:Chk/Tools/a.lua", status, installed),
            row("ext:win", missing ? status : EntryStatus::unknown, missing ? installed : "?"),
            row("pkg:Themes/Mods/dark.theme", status, installed)};
  return p;
}

const std::vector<std::string> kThreeIds{"pkg:Chk/Tools/a.lua", "ext:win",
                                         "pkg:Themes/Mods/dark.theme"};
// The order matches the ids above, extension first and theme second, because the tests compare the
// whole list and not just its contents.
const std::vector<std::string> kLeftOut{
    "Ext ext:win has no release for this platform; it was left out.",
    "Default 5 Dark is offered only over http; it was left out."};

// What cannot be installed here does not fail or block a plan for many
// components: it is left out, each with a warning naming it.
TEST(PlanBuild, ManyComponentsLeaveOutWhatCannotBeInstalledHere) {
  // Each case holds a callable that takes the context, so entry points with different parameters
  // can share one loop. Update-all takes no ids and finds the components through the rows.
  struct Case {
    const char* name;
    EntryStatus status;
    std::function<Result<Plan>(const PlanContext&)> run;
    std::string title;
    std::vector<std::string> ops;
  };
  // A repair ends without registry_upsert, while reinstall, update and install include it. Neither
  // list has kb_script_add, because the a.lua of this fixture is listed under no section.
  const std::vector<std::string> placed{"download", "place_file", "state_record"};
  const std::vector<std::string> registered{"download", "place_file", "registry_upsert",
                                            "state_record"};
  const Case cases[] = {
      {"repair", EntryStatus::up_to_date,
       [](const PlanContext& c) { return plan_for_action(c, Action::repair, kThreeIds); },
       "Repair a.lua", placed},
      {"reinstall", EntryStatus::up_to_date,
       [](const PlanContext& c) { return plan_for_action(c, Action::reinstall, kThreeIds); },
       "Reinstall a.lua", registered},
      {"update-all with unknown", EntryStatus::update_available,
       [](const PlanContext& c) { return plan_for_update_all(c, true); }, "Update a.lua",
       registered},
      {"profile", EntryStatus::not_installed,
       [](const PlanContext& c) { return plan_for_install(c, kThreeIds); }, "Install a.lua",
       registered},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, since the rows depend on the case's status.
    Planning p = unavailable_here(c.status);
    auto got = c.run(p.context());
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->components, std::vector<std::string>{"pkg:Chk/Tools/a.lua"}) << c.name;
    EXPECT_EQ(got->title, c.title) << c.name;
    EXPECT_EQ(ops(*got), c.ops) << c.name;
    EXPECT_EQ(messages(got->warnings), kLeftOut) << c.name;
    // The id in a warning is optional, so the ids are collected as optionals and compared with the
    // two skipped components in order.
    std::vector<std::optional<std::string>> about;
    for (const PlanWarning& w : got->warnings) {
      EXPECT_EQ(w.kind, PlanWarningKind::unavailable_skipped) << c.name;
      about.push_back(w.component_id);
    }
    EXPECT_EQ(about, (std::vector<std::optional<std::string>>{"ext:win",
                                                              "pkg:Themes/Mods/dark.theme"}))
        << c.name;
    // Hosts come only from what is really downloaded: ext.test and stash.test belong to the
    // components left out and must not be listed.
    EXPECT_EQ(got->hosts, std::vector<std::string>{"repo.test"}) << c.name;
    EXPECT_TRUE(got->http_only.empty()) << c.name;
  }
}

// Asked for alone, the component keeps its refusal, or is planned into a
// plan that names it as the reason it cannot be applied.
TEST(PlanBuild, OneComponentAloneIsNotLeftOut) {
  for (const Action action : {Action::repair, Action::reinstall}) {
    Planning p = unavailable_here(EntryStatus::up_to_date);
    // The id is given twice to show that repeats count as one component. Were they counted as two,
    // the request would be treated as one for many components and the extension skipped with a
    // warning instead of refused.
    auto windows = plan(p, action, {"ext:win", "ext:win"});
    ASSERT_FALSE(windows);
    EXPECT_EQ(windows.error().message(), "unsupported: no release for ext:win");
    // Unlike the extension, the theme does have a file for this platform, so planning succeeds.
    // The component is named in http_only and not in a warning, and its download step keeps the
    // http address.
    auto http = plan(p, action, {"pkg:Themes/Mods/dark.theme"});
    ASSERT_TRUE(http) << http.error().message();
    EXPECT_EQ(http->components, std::vector<std::string>{"pkg:Themes/Mods/dark.theme"});
    EXPECT_EQ(http->http_only, std::vector<std::string>{"Default 5 Dark"});
    EXPECT_TRUE(http->warnings.empty());
    EXPECT_EQ(std::get<step::Download>(http->steps[0]).url,
              "http://stash.test/29513/Dark.ReaperThemeZip");
    EXPECT_TRUE(http->hosts.empty()) << "no host to approve for a file no download fetches";
  }
}

// A repair downloads only what differs: a file offered over http that is
// whole on disk keeps its component in the plan.
TEST(PlanBuild, RepairLeavesOutOnlyWhatItWouldDownloadOverHttp) {
  Planning p = unavailable_here(EntryStatus::up_to_date);
  // The recorded hash and the hash on disk agree, so the theme file counts as whole and needs no
  // download. Recorded hashes are keyed by component and relative target, disk hashes by the full
  // path under /res.
  p.host.recorded[{"pkg:Themes/Mods/dark.theme", "ColorThemes/Dark.ReaperThemeZip"}] = kHashB;
  p.host.hashes["/res/ColorThemes/Dark.ReaperThemeZip"] = kHashB;
  auto got = plan(p, Action::repair, {"pkg:Chk/Tools/a.lua", "pkg:Themes/Mods/dark.theme"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->components, (std::vector<std::string>{"pkg:Chk/Tools/a.lua",
                                                       "pkg:Themes/Mods/dark.theme"}));
  EXPECT_TRUE(got->warnings.empty());
  EXPECT_TRUE(got->http_only.empty());
  // The one download is for a.lua, which has no hash on disk in this fixture and so does not match
  // its catalog entry.
  EXPECT_EQ(std::ranges::count(ops(*got), "download"), 1);
}

TEST(PlanBuild, Repair) {
  Planning p;
  p.add(script("r.lua", {file("https://repo.test/r.lua", "Scripts/Chk/r.lua", {}, kHashA)}, "1.0"));
  p.rows = {row("pkg:Chk/Tools/r.lua", EntryStatus::up_to_date, "1.0")};
  // No hash was recorded here, so the file is judged against kHashA from the catalog. A match
  // leaves nothing to do, and the plan is empty with a title of its own.
  p.host.hashes["/res/Scripts/Chk/r.lua"] = kHashA;
  auto intact = plan(p, Action::repair, {"pkg:Chk/Tools/r.lua"});
  ASSERT_TRUE(intact);
  EXPECT_EQ(intact->title, "Repair: all files are intact");
  EXPECT_TRUE(intact->steps.empty());
  // The same component with other content on disk now gets a full repair: fetch, place, record.
  p.host.hashes["/res/Scripts/Chk/r.lua"] = kHashB;
  auto changed = plan(p, Action::repair, {"pkg:Chk/Tools/r.lua"});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->title, "Repair r.lua");
  EXPECT_EQ(ops(*changed), (std::vector<std::string>{"download", "place_file", "state_record"}));
}

TEST(PlanBuild, ScriptRemoval) {
  for (const bool writable : {true, false}) {
    Planning p;
    p.writable = writable;
    p.add(requiring("a.lua", {}));
    // The first and third entries are the same file once backslashes become slashes and case is
    // ignored. Three recorded paths therefore lead to two remove_file steps, one for the script
    // and one for the data file.
    p.host.files["pkg:Chk/Tools/a.lua"] = {"Scripts\\Chk\\a.lua", "Data/a.dat", "scripts/chk/A.lua"};
    auto got = plan(p, Action::remove, {"pkg:Chk/Tools/a.lua"});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->title, "Remove a.lua");
    // One removed script accounts for six kb_script_remove steps, and the data file adds none.
    // They come before the files are deleted.
    std::vector<std::string> expected(6, "kb_script_remove");
    expected.insert(expected.end(), {"remove_file", "remove_file"});
    // A registry that cannot be written does not stop the removal: the registry step is dropped
    // and a warning takes its place, while the state is still cleaned up.
    if (writable) expected.push_back("registry_remove");
    expected.push_back("state_remove");
    EXPECT_EQ(ops(*got), expected);
    // Index 6 is the first step after the six kb_script_remove steps. The target has forward
    // slashes and keeps the spelling recorded first.
    EXPECT_EQ(std::get<step::RemoveFile>(got->steps[6]).target, "Scripts/Chk/a.lua");
    EXPECT_EQ(messages(got->warnings),
              writable ? std::vector<std::string>{}
                       : std::vector<std::string>{
                             "ReaPack registry is not writable; registration was skipped."});
  }
}

TEST(PlanBuild, RemovalRefusals) {
  Planning p;
  p.add(reaper());
  p.add(requiring("owned.lua", {}));
  p.rows = {row("pkg:Chk/Tools/owned.lua", EntryStatus::foreign, std::nullopt, "X / y")};
  // This id has recorded files but no catalog entry, unlike "nowhere" below, which has neither and
  // is therefore unknown.
  p.host.files["gone"] = {"Data/gone"};
  const std::pair<std::string, std::string> refusals[] = {
      {"reaper", "unsupported: use the official uninstaller"},
      {"pkg:Chk/Tools/owned.lua",
       "unsupported: owned.lua is owned by another package; remove it in its own manager"},
      {"nowhere", "unknown component: nowhere"},
  };
  for (const auto& [id, message] : refusals) {
    auto got = plan(p, Action::remove, {id});
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error().message(), message);
  }
  // Removal can work from the recorded files alone. The file is not a script, so no
  // kb_script_remove steps appear. Installing the same id fails, because that needs a catalog
  // entry.
  auto recorded_only = plan(p, Action::remove, {"gone"});
  ASSERT_TRUE(recorded_only);
  EXPECT_EQ(ops(*recorded_only), (std::vector<std::string>{"remove_file", "state_remove"}));
  auto unknown_install = plan(p, Action::install, {"gone"});
  ASSERT_FALSE(unknown_install);
}

TEST(PlanBuild, FilesAnUpdateNoLongerShipsGoLast) {
  Planning p;
  p.add(script("s.lua", {file("https://repo.test/keep", "Scripts/Chk/keep.lua", {"main"})}, "2.0"));
  p.add(script("t.lua", {file("https://repo.test/shared", "data/SHARED")}, "2.0"));
  p.rows = {row("pkg:Chk/Tools/s.lua", EntryStatus::update_available, "1.0"),
            row("pkg:Chk/Tools/t.lua", EntryStatus::update_available, "1.0")};
  // Of the three recorded files, keep.lua is still shipped by the new s.lua, and Data\shared is
  // the path t.lua now ships as data/SHARED, compared without regard to case or slash direction.
  // Only old.lua is left to remove; deleting the shared file would destroy what t.lua has just
  // placed.
  p.host.files["pkg:Chk/Tools/s.lua"] = {"Scripts/Chk/old.lua", "Scripts/Chk/keep.lua",
                                         "Data\\shared"};
  auto got = plan(p, Action::update, {"pkg:Chk/Tools/s.lua", "pkg:Chk/Tools/t.lua"});
  ASSERT_TRUE(got);
  const std::vector<std::string> all = ops(*got);
  // The last seven steps are the six kb_script_remove steps for old.lua and its remove_file. They
  // come after the steps of both components, not straight after those of s.lua.
  std::vector<std::string> tail(all.end() - 7, all.end());
  std::vector<std::string> expected(6, "kb_script_remove");
  expected.push_back("remove_file");
  EXPECT_EQ(tail, expected);
  EXPECT_EQ(std::get<step::RemoveFile>(got->steps.back()).target, "Scripts/Chk/old.lua");
  // Counting over the whole plan shows that the shared file is not removed at an earlier point
  // either.
  EXPECT_EQ(std::ranges::count(all, "remove_file"), 1);
}

TEST(PlanBuild, ReaperSteps) {
  test::TempDir folder;
  struct Case {
    const char* name;
    Platform platform;
    InstallKind kind;
    std::optional<fs::path> program_dir;
    std::optional<std::string> sha256;
    std::vector<std::string> ops;
    std::vector<PlanWarningKind> warnings;
  };
  // A backup step appears only where the program folder already exists, as in the first case. The
  // Windows case has no hash and is still planned, while its Program Files folder brings the
  // elevation warning.
  const Case cases[] = {
      {"Linux portable, folder exists", Platform::LinuxX86_64, InstallKind::Portable,
       folder.path(), kHashA,
       {"download", "backup_program_dir", "run_reaper_installer", "state_record"}, {}},
      {"Linux portable, no folder yet", Platform::LinuxX86_64, InstallKind::Portable,
       folder / "new", kHashA, {"download", "run_reaper_installer", "state_record"}, {}},
      {"Linux standard, default folder", Platform::LinuxX86_64, InstallKind::Standard,
       std::nullopt, kHashA, {"download", "run_reaper_installer", "state_record"}, {}},
      {"Windows standard in Program Files", Platform::Win64, InstallKind::Standard,
       fs::path("C:\\Program Files\\REAPER (x64)"), std::nullopt,
       {"download", "run_reaper_installer", "state_record"},
       {PlanWarningKind::needs_elevation, PlanWarningKind::not_reversible}},
  };
  // The default folder lies under the home directory. A temporary home keeps the result
  // independent of the machine, where an existing opt/REAPER would add a backup step.
  test::ScopedHome home;
  for (const Case& c : cases) {
    Planning p;
    p.add(reaper(c.sha256));
    p.install.platform = c.platform;
    p.install.kind = c.kind;
    p.install.program_dir = c.program_dir;
    auto got = plan(p, Action::install, {"reaper"});
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(ops(*got), c.ops) << c.name;
    std::vector<PlanWarningKind> kinds;
    for (const PlanWarning& w : got->warnings) kinds.push_back(w.kind);
    EXPECT_EQ(kinds, c.warnings) << c.name;
    const bool windows = c.platform == Platform::Win64;
    // state_record is last, so the installer is the step before it, whether or not a backup came
    // earlier.
    const auto& run = std::get<step::RunReaperInstaller>(got->steps[got->steps.size() - 2]);
    EXPECT_EQ(run.reversible, !windows) << c.name;
    EXPECT_EQ(run.portable, c.kind == InstallKind::Portable) << c.name;
    // A case without a folder expects the default, opt/REAPER under the temporary home.
    const fs::path target = c.program_dir.value_or(home.path() / "opt/REAPER");
    EXPECT_EQ(run.target_dir, target.string()) << c.name;
    EXPECT_EQ(got->title, c.kind == InstallKind::Portable ? "Install REAPER 7.29 (portable)"
                                                          : "Install REAPER 7.29")
        << c.name;
    // REAPER is recorded with its version but with an empty third field, unlike a component that
    // has files to list.
    EXPECT_EQ(std::get<step::StateRecord>(got->steps.back()),
              (step::StateRecord{"reaper", "7.29", {}}));
  }
  Planning unchecked;
  // A hash that is present but blank is refused on Linux, so an installer that cannot be checked
  // never gets a plan. Only the start of the message is compared.
  unchecked.add(reaper(std::string("  ")));
  auto refused = plan(unchecked, Action::install, {"reaper"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "unsupported: REAPER's published SHA-256 for the Linux package could not be read"));
}

// A catalog with REAPER, a plain script, the maker's two toolbar scripts and its theme.
Catalog new_install_catalog() {
  Catalog catalog;
  catalog.entries.push_back(reaper());
  catalog.entries.push_back(requiring("plain.lua", {}));
  for (const char* name : {"PW_Varnholt.lua", "PW_BPM_Calculator.lua"}) {
    CatalogEntry e = entry(std::string("pkg:Pellwick ReaScripts/Tools/") + name,
                           {file(std::string("https://maker.test/") + name,
                                 std::string("Scripts/Pellwick ReaScripts/Tools/") + name, {"main"})},
                           "1.0", "Pellwick ReaScripts");
    e.pellwick = true;
    e.name = name;
    catalog.entries.push_back(std::move(e));
  }
  CatalogEntry theme = entry("pkg:Pellwick ReaScripts/Themes/PW_Dusk.theme",
                             {file("https://maker.test/dusk", "ColorThemes/PW_Dusk.ReaperTheme"),
                              file("https://maker.test/splash", "Data/Pellwick/pw_splash.png")},
                             "1.0", "Pellwick ReaScripts", "Themes");
  theme.pellwick = true;
  theme.kind = ComponentKind::Theme;
  catalog.entries.push_back(std::move(theme));
  // Indexing comes after the last entry is added, so that the index covers all of them.
  catalog.index_entries();
  return catalog;
}

TEST(PlanNewInstall, IdsThemeAndWorkspace) {
  const Catalog catalog = new_install_catalog();
  test::TempDir folder;
  const std::string theme = "pkg:Pellwick ReaScripts/Themes/PW_Dusk.theme";
  // Program and resource folder are the same, as in a portable installation, so the theme and
  // splash paths checked below lie under R.
  NewInstallRequest request{.platform = Platform::LinuxX86_64,
                            .kind = InstallKind::Portable,
                            .program_dir = folder / "R",
                            .resource_dir = folder / "R"};
  // No component has been chosen yet, but REAPER is planned regardless, since a new installation
  // needs it.
  auto bare = plan_new_install(catalog, false, request);
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->components, std::vector<std::string>{"reaper"});
  EXPECT_EQ(bare->title, "Install REAPER 7.29 (portable)");
  EXPECT_EQ(bare->install_id, install_id_for_folder(folder / "R"));

  // REAPER stands in the middle and plain.lua appears twice. The plan still starts with REAPER and
  // lists each component once, otherwise in the order chosen.
  request.chosen_ids = {"pkg:Chk/Tools/plain.lua", "reaper", "pkg:Chk/Tools/plain.lua", theme};
  request.theme_ids = {theme};
  auto themed = plan_new_install(catalog, false, request);
  ASSERT_TRUE(themed);
  EXPECT_EQ(themed->components, (std::vector<std::string>{"reaper", "pkg:Chk/Tools/plain.lua", theme}));
  EXPECT_EQ(std::ranges::count(ops(*themed), "ini_set"), 1);  // the theme, no screen set-up

  // The workspace adds the two toolbar scripts after the chosen components, without their being
  // asked for: three plus two gives the five in the title.
  request.workspace = true;
  auto workspace = plan_new_install(catalog, false, request);
  ASSERT_TRUE(workspace);
  EXPECT_EQ(workspace->components,
            (std::vector<std::string>{"reaper", "pkg:Chk/Tools/plain.lua", theme,
                                      "pkg:Pellwick ReaScripts/Tools/PW_Varnholt.lua",
                                      "pkg:Pellwick ReaScripts/Tools/PW_BPM_Calculator.lua"}));
  EXPECT_EQ(workspace->title, "Install 5 components");
  // Toolbar with the two maker scripts, docks, and the splash image the theme places.
  std::map<std::string, std::string> set;
  for (const Step& s : workspace->steps) {
    // If a key is set more than once the later step wins, as it would in the file. Looking up a
    // key that no step set yields an empty string, so a missing setting shows as a failed
    // comparison.
    if (const auto* ini = std::get_if<step::IniSet>(&s)) set[ini->section + "/" + ini->key] = ini->value;
  }
  EXPECT_EQ(set["REAPER/splashimage"], (folder / "R/Data/Pellwick/pw_splash.png").string());
  EXPECT_EQ(set["REAPER/dockermode0"], "2");
  // The path given to script_command_id starts below Scripts, although the file's target includes
  // that folder. The leading underscore is how REAPER refers to a command by its named id.
  EXPECT_EQ(set["Floating toolbar 1/item_12"],
            "_" + script_command_id(0, "Pellwick ReaScripts/Tools/PW_BPM_Calculator.lua") + " QUENDRAL");
  EXPECT_EQ(set["REAPER/lastthemefn5"], (folder / "R/ColorThemes/PW_Dusk.ReaperTheme").string());

  request.kind = InstallKind::Standard;
  // A standard installation has the fixed id "standard" even though the request still carries a
  // folder. The portable one above takes its id from the folder, so several can exist side by
  // side.
  EXPECT_EQ(plan_new_install(catalog, false, request)->install_id, "standard");
}

}  // namespace
}  // namespace orvn
