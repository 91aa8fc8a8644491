// Component rows with their status, the installation row, and the overview
// with its counts and health figure.
#include <gtest/gtest.h>

#include "catalog/rows.hpp"
#include "sources/reaper_site.hpp"
#include "support/catalog_fixtures.hpp"

namespace orvn {
namespace {

namespace fs = std::filesystem;
using test::package_entry;
using test::release;

// Follows catalog entries on their way to what the user sees. An installed version and the newest
// applicable release give a status, status and entry give a row, and the rows of one installation
// give the overview with its counts and health. The first tests pass hand-made values straight to
// the row functions. The overview tests first write files and install records into a temporary
// folder and then build from it, so the records must be in place before the call.
Catalog catalog_of(std::vector<CatalogEntry> entries) {
  Catalog catalog;
  catalog.entries = std::move(entries);
  // Has to follow the move above; run earlier, it would index an empty list.
  catalog.index_entries();
  return catalog;
}

// A package of ReaTeam Extensions, which the overview always lists.
CatalogEntry listed(std::string name, std::vector<Release> releases, bool essential = false) {
  CatalogEntry entry = package_entry("ReaTeam Extensions", "Extensions", std::move(name),
                                     std::move(releases), test::kExtensionsUrl);
  entry.essential = essential;
  return entry;
}

// The rules are tried in order and the first match wins, so version numbers are compared only once
// an installed version and an online release are both known.
TEST(EntryStatus, FirstRuleThatApplies) {
  const Release online = release("1.5");
  // Passing nullopt here still means installed, only with a version that could not be told. An
  // absent InstalledInfo means not installed, which is a different case.
  auto at = [](std::optional<std::string> version) {
    return InstalledInfo{.version =
                             version ? std::optional(parse_version(*version)) : std::nullopt};
  };
  struct Case {
    std::optional<InstalledInfo> installed;
    // Null when no release applies to the installation.
    const Release* newest;
    EntryStatus want;
  };
  // Version 9 is above 1.5, yet the first case is foreign because an owner is set, and that is
  // asked before anything else. With no release, an absent component is unsupported and an
  // installed one unknown. In the comparisons "v1.5.0" equals 1.5, so a leading v and a closing
  // zero do not count, and "1.5beta" sorts below 1.5.
  const std::vector<Case> cases = {
      {InstalledInfo{.version = parse_version("9"), .owner = "x / y"}, &online,
       EntryStatus::foreign},
      {std::nullopt, &online, EntryStatus::not_installed},
      {std::nullopt, nullptr, EntryStatus::unsupported},
      {at(std::nullopt), &online, EntryStatus::unknown},
      {at("1.0"), nullptr, EntryStatus::unknown},
      {at("1.4.9"), &online, EntryStatus::update_available},
      {at("v1.5.0"), &online, EntryStatus::up_to_date},
      {at("1.5.1"), &online, EntryStatus::newer_than_online},
      {at("1.5beta"), &online, EntryStatus::update_available},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(entry_status(cases[i].installed, cases[i].newest), cases[i].want) << "case " << i;
  }
  EXPECT_EQ(entry_status_text(EntryStatus::newer_than_online), "newer_than_online");
}

TEST(ComponentRow, CarriesTheNewestApplicableReleaseAndTheFirstGroup) {
  CatalogEntry entry =
      package_entry("Pellwick ReaScripts", "Tools", "meter.lua", {}, test::kMakerUrl);
  Release first = release("1.0", {"Scripts/a.lua"});
  first.changelog = "first";
  // 1.0 and 1.0.0 are equal as versions. The row is expected to show this one, the later in the
  // list, with its own changelog, time and files.
  Release second = release("1.0.0", {"Scripts/b.lua", "Scripts/c.lua"});
  second.changelog = "second";
  second.time = "2024-01-01T00:00:00Z";
  // The row's source host comes from this address, in lower case and without the port.
  second.files[0].url = "https://Files.Example.TEST:8443/b.lua";
  // The highest version is a pre-release, so it may be chosen only when pre-releases are allowed.
  entry.releases = {release("2.0", {"Scripts/pre.lua"}, true), first, second};
  entry.requires_ = {"ext:reaper_imgui.ext"};
  entry.pellwick = true;
  entry.description = "  as   stored ";
  // Two groups contain the entry, and the row takes the first of them, "Meter". The first group in
  // the list does not hold it and has to be passed over.
  const std::vector<PackageGroup> groups = {
      {.name = "pkg:other", .title = "Other", .members = {"pkg:x"}},
      {.name = entry.id, .title = "Meter", .members = {"pkg:y", entry.id}},
      {.name = "pkg:later", .title = "Later", .members = {entry.id}},
  };

  // The last two arguments are the pin and the pre-release switch. An InstalledInfo without a
  // version shows as "?" with the status unknown.
  const ComponentRow row = component_row(groups, entry, InstalledInfo{}, true, false);
  EXPECT_EQ(row.group, entry.id);
  EXPECT_EQ(row.groupTitle, "Meter");
  EXPECT_EQ(row.installed, "?");
  EXPECT_EQ(row.status, EntryStatus::unknown);
  EXPECT_EQ(row.online, "1.0.0");
  EXPECT_EQ(row.changelog, "second");
  EXPECT_EQ(row.time, "2024-01-01T00:00:00Z");
  EXPECT_EQ(row.targets, (std::vector<std::string>{"Scripts/b.lua", "Scripts/c.lua"}));
  EXPECT_EQ(row.sourceHost, "files.example.test");
  EXPECT_EQ(row.description, "  as   stored ");
  EXPECT_EQ(row.requires_, entry.requires_);
  EXPECT_TRUE(row.pinned);
  EXPECT_TRUE(row.pellwick);
  EXPECT_FALSE(row.thirdParty);

  // With pre-releases allowed the same entry offers 2.0, and with nothing installed the version is
  // absent and not "?".
  const ComponentRow pre = component_row(groups, entry, std::nullopt, false, true);
  EXPECT_EQ(pre.online, "2.0");
  EXPECT_EQ(pre.installed, std::nullopt);
  EXPECT_EQ(pre.status, EntryStatus::not_installed);

  entry.releases = {release("1.0", {"x.lua"})};
  // An address without a host leaves the source host empty and does not make the row fail.
  entry.releases[0].files[0].url = "not a url";
  EXPECT_EQ(component_row({}, entry, std::nullopt, false, false).sourceHost, std::nullopt);
  const ComponentRow plain = component_row_for_update(catalog_of({entry}), entry, false);
  EXPECT_EQ(plain.group, std::nullopt);
  EXPECT_FALSE(plain.pinned);
}

// The index name stays "X" while the address changes from a foreign one to that of ReaTeam
// Extensions, and the answer changes with it, so the name has no say.
TEST(ComponentRow, ThirdPartyIsAboutTheIndexAddress) {
  CatalogEntry entry = package_entry("X", "C", "p", {release("1")});
  EXPECT_TRUE(component_row({}, entry, std::nullopt, false, false).thirdParty);
  // GitHub's two ways of serving the same raw file are one repository.
  entry.origin =
      ReapackIndexOrigin{"https://github.com/ReaTeam/Extensions/raw/master/index.xml", "X"};
  EXPECT_FALSE(is_third_party_entry(entry));
  entry.origin = GithubReleaseOrigin{"cfillion/reapack"};
  EXPECT_FALSE(is_third_party_entry(entry));
  EXPECT_FALSE(is_third_party_entry(CatalogEntry{.id = "reaper", .origin = ReaperSiteOrigin{}}));
}

// The catalog-wide test answers each entry as is_third_party_entry does,
// whatever entry of an index it met first.
TEST(ComponentRow, ThirdPartyTestAnswersEachEntryAlike) {
  // Has the same index address as package "p" below but the id of ReaPack itself, so an answer
  // remembered for the address alone could be wrong for one of the two.
  CatalogEntry reapack = package_entry("X", "C", "reapack", {release("1")});
  reapack.id = std::string(kReapackComponentId);
  const std::vector<CatalogEntry> entries = {
      reapack, package_entry("X", "C", "p", {release("1")}),
      package_entry("ReaTeam Extensions", "C", "e", {release("1")}, test::kExtensionsUrl),
      reapack, CatalogEntry{.id = "reaper", .origin = ReaperSiteOrigin{}}};
  // One object answers for the whole list, so whatever it keeps from one entry is there for the
  // next. The ReaPack entry comes both before and after the others to try both orders.
  ThirdPartyTest third_party;
  for (const CatalogEntry& entry : entries) {
    EXPECT_EQ(third_party(entry), is_third_party_entry(entry)) << entry.id;
  }
}

// ---- the overview -----------------------------------------------------------

class OverviewTest : public ::testing::Test {
 protected:
  // Reads the folder anew at each call, so a test can change files or records between two calls
  // and see the difference.
  Overview overview(const Catalog& catalog, std::vector<std::string> pins = {}, bool pre = false) {
    return build_overview(catalog, folder_.install(), pins, pre);
  }
  // Recorded as installed by this program, with its one file present or not.
  void installed(const CatalogEntry& entry, const std::string& version, bool file_present = true) {
    // The entry needs a release with at least one file; at() throws otherwise.
    const std::string target = entry.releases.at(0).files.at(0).target;
    // The target goes into the record even when the file is not written. That is how a test gets a
    // component that is recorded as installed but has lost its file.
    folder_.record_state(entry.id, {{"version", version}, {"files", {{target, ""}}}});
    if (file_present) folder_.write(target);
  }

  // GoogleTest makes a new fixture object for each test, so no record or file passes from one to
  // another.
  test::InstallFolder folder_;
};

TEST_F(OverviewTest, WithoutReaperInTheCatalogItsRowIsAPlaceholderCountedNowhere) {
  const CatalogEntry essential = listed("sws", {release("2.0", {"UserPlugins/sws.so"})}, true);
  const CatalogEntry current = listed("tool", {release("1.0", {"Scripts/tool.lua"})});
  installed(current, "1.0");
  // Names a version on purpose: with no REAPER entry in the catalog, the installation row is still
  // expected to have none.
  folder_.write("whatsnew.txt", "v7.28 - December 9 2024\n");
  Catalog catalog = catalog_of({essential, current});
  // The failed source is passed on to the overview together with its error text.
  catalog.sources = {SourceInfo{.id = "reaper", .name = "REAPER", .error = "HTTP status 500"}};

  const Overview o = overview(catalog, {"reaper"});
  EXPECT_EQ(o.reaper.id, "reaper");
  EXPECT_EQ(o.reaper.name, "REAPER");
  EXPECT_EQ(o.reaper.kind, ComponentKind::Reaper);
  EXPECT_EQ(o.reaper.homepage, std::string(kReaperSiteRoot));
  EXPECT_EQ(o.reaper.status, EntryStatus::unsupported);
  EXPECT_EQ(o.reaper.installed, std::nullopt);
  EXPECT_EQ(o.reaper.online, std::nullopt);
  EXPECT_TRUE(o.reaper.pinned);
  EXPECT_EQ(o.install.reaperVersion, std::nullopt);
  // Only the two packages are counted; the REAPER row is in neither the total nor the health.
  EXPECT_EQ(o.counts, (StatusCounts{.upToDate = 1, .notInstalled = 1, .total = 2}));
  // Two components matter, the current tool and the essential one that is not installed. One of
  // them is good, which makes 50.
  EXPECT_EQ(o.health, 50u);
  ASSERT_EQ(o.components.size(), 2u);
  EXPECT_EQ(o.components[0].id, essential.id);
  EXPECT_EQ(o.sources, catalog.sources);
}

TEST_F(OverviewTest, ReaperRowAndVersionComeFromTheProgramFolder) {
  // The installed version of REAPER, 7.28, is taken from this line.
  folder_.write("whatsnew.txt", "v7.28 - December 9 2024\n");
  const CatalogEntry reaper{.id = "reaper",
                            .name = "REAPER",
                            .releases = {release("7.30")},
                            .origin = ReaperSiteOrigin{},
                            .kind = ComponentKind::Reaper};
  const Overview o = overview(catalog_of({reaper}));
  EXPECT_EQ(o.reaper.status, EntryStatus::update_available);
  EXPECT_EQ(o.reaper.installed, "7.28");
  EXPECT_TRUE(o.reaper.targets.empty());
  // REAPER has its own field and is not repeated in the component list.
  EXPECT_TRUE(o.components.empty());
  EXPECT_EQ(o.install.reaperVersion, "7.28");
  // The one update is REAPER itself, which does count once the catalog has it. Nothing else is
  // installed, so none of one is good and the health is 0.
  EXPECT_EQ(o.install.updates, 1u);
  EXPECT_EQ(o.health, 0u);
}

TEST_F(OverviewTest, CountsAndHealth) {
  struct Comp {
    std::optional<std::string> installed;  // recorded version; none: not installed
    bool essential = false;
    bool pinned = false;
    // Recorded as installed, but its file is not on disk.
    bool file_missing = false;
    // Its release is a pre-release, and the overview is built with those switched off.
    bool pre_only = false;
  };
  struct Case {
    const char* name;
    std::vector<Comp> comps;  // each has a release 1.0
    StatusCounts counts;
    std::uint32_t health;
  };
  // Health is the share of good components in percent, rounded down, among those installed and the
  // essential ones that are absent; with none of these it is 100. In the second case all three are
  // installed: one is current, one is old, and one is current but lacks its file. It still counts
  // as up to date, yet only one of three is good, hence 33. A pinned old version is neither an
  // update nor good. An absent component whose only release is a pre-release is not even in the
  // total.
  const std::vector<Case> cases = {
      {"nothing counted", {{}, {.pre_only = true}}, {.notInstalled = 1, .total = 1}, 100},
      {"one of three good",
       {{"1.0"}, {"0.9"}, {.installed = "1.0", .file_missing = true}},
       {.upToDate = 2, .updates = 1, .total = 3},
       33},
      {"newer counts as good",
       {{"1.1"}, {.installed = "1.1", .file_missing = true}},
       {.total = 2},
       50},
      {"pinned update",
       {{.installed = "0.9", .pinned = true}, {"1.0"}},
       {.upToDate = 1, .total = 2},
       50},
      {"essential missing",
       {{.essential = true}, {"1.0"}, {}},
       {.upToDate = 1, .notInstalled = 2, .total = 3},
       50},
      {"installed pre-release only",
       {{.installed = "0.5", .pre_only = true}},
       {.unknown = 1, .total = 1},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case in place of the fixture's, since records left from one case would
    // change the counts of the next.
    test::InstallFolder folder;
    std::vector<CatalogEntry> entries;
    std::vector<std::string> pins;
    for (std::size_t i = 0; i < c.comps.size(); ++i) {
      const Comp& comp = c.comps[i];
      // The index keeps both ids and targets apart, so components cannot share a file.
      const std::string target = fmt::format("Scripts/c{}.lua", i);
      CatalogEntry entry =
          listed(fmt::format("c{}", i), {release("1.0", {target}, comp.pre_only)}, comp.essential);
      if (comp.installed) {
        folder.record_state(entry.id, {{"version", *comp.installed}, {"files", {{target, ""}}}});
        if (!comp.file_missing) folder.write(target);
      }
      // Has to come before the entry is moved away on the next line, which would leave its id
      // unspecified.
      if (comp.pinned) pins.push_back(entry.id);
      entries.push_back(std::move(entry));
    }
    const Overview o =
        build_overview(catalog_of(std::move(entries)), folder.install(), pins, false);
    EXPECT_EQ(o.counts, c.counts);
    EXPECT_EQ(o.health, c.health);
    EXPECT_EQ(o.install.updates, c.counts.updates);
  }
}

TEST_F(OverviewTest, PreReleaseOnlyComponentsFollowTheChannel) {
  const CatalogEntry beta = listed("beta", {release("2.0rc1", {"Scripts/beta.lua"}, true)});
  const Catalog catalog = catalog_of({beta});
  // Not installed, and its only release is outside the channel: there is nothing to offer.
  EXPECT_EQ(overview(catalog).components.at(0).status, EntryStatus::unsupported);
  installed(beta, "2.0rc1");
  // Once installed it can no longer be unsupported, but there is still no release to compare it
  // with.
  EXPECT_EQ(overview(catalog).components.at(0).status, EntryStatus::unknown);
  // Copied by value, because the overview it comes from is a temporary that is gone after this
  // statement.
  const ComponentRow pre = overview(catalog, {}, true).components.at(0);
  EXPECT_EQ(pre.status, EntryStatus::up_to_date);
  EXPECT_EQ(pre.online, "2.0rc1");
}

TEST_F(OverviewTest, OtherRepositoriesShowOnlyWhatReaPackInstalled) {
  const CatalogEntry on_disk =
      package_entry("Other", "Tools", "disk.lua", {release("1.0", {"Scripts/disk.lua"})});
  const CatalogEntry recorded =
      package_entry("Other", "Tools", "reg.lua", {release("1.0", {"Scripts/reg.lua"})});
  // Both files exist and state version 1.0, so the registration below is the only thing that sets
  // the two packages apart.
  folder_.write("Scripts/disk.lua", "-- @version 1.0\n");
  folder_.write("Scripts/reg.lua", "-- @version 1.0\n");
  // The registered version differs from the one in the file: the row shows 0.9, so for this
  // package the registry is believed over the file, and the 1.0 release is an update.
  folder_.register_package("Other", "Tools", "reg.lua", "v0.9", {"Scripts/reg.lua"});

  const Overview o = overview(catalog_of({on_disk, recorded}));
  ASSERT_EQ(o.components.size(), 1u);
  EXPECT_EQ(o.components[0].id, recorded.id);
  EXPECT_EQ(o.components[0].installed, "0.9");
  EXPECT_EQ(o.components[0].status, EntryStatus::update_available);
  EXPECT_TRUE(o.components[0].thirdParty);
}

TEST_F(OverviewTest, ReadingCreatesNothing) {
  const CatalogEntry tool = listed("tool", {release("1.0", {"Scripts/tool.lua"})});
  // The result is dropped; only traces on disk matter. Building an overview must not make folders
  // in an installation that has none.
  overview(catalog_of({tool}));
  EXPECT_FALSE(fs::exists(folder_.path() / "ReaPack"));
  EXPECT_FALSE(fs::exists(folder_.path() / "Orvenast"));
}

// ---- the installation row ---------------------------------------------------

TEST(InstallRowTest, CopiesTheRecordAndLooksAtTheFolders) {
  test::TempDir dir;
  // The program folder does not exist while the resource folder does. The row is not marked
  // missing, so the resource folder decides that; the absent program folder only means that no
  // REAPER version is found.
  Install install{.id = "p-0123456789ab",
                  .label = "Mine",
                  .kind = InstallKind::Portable,
                  .platform = Platform::LinuxAarch64,
                  .program_dir = dir / "gone",
                  .resource_dir = dir.path()};
  // The number of updates is handed in by the caller and copied to the row.
  InstallRow row = install_row(install, 4);
  EXPECT_EQ(row.id, "p-0123456789ab");
  EXPECT_EQ(row.label, "Mine");
  EXPECT_EQ(row.kind, InstallKind::Portable);
  EXPECT_EQ(row.platform, Platform::LinuxAarch64);
  EXPECT_EQ(row.programDir, (dir / "gone").string());
  EXPECT_EQ(row.resourceDir, dir.path().string());
  EXPECT_FALSE(row.missing);
  EXPECT_FALSE(row.running);
  EXPECT_EQ(row.reaperVersion, std::nullopt);
  EXPECT_EQ(row.updates, 4u);

  install.program_dir.reset();
  // This folder is never created, so the row is now missing. Its name holds a byte that is not
  // valid UTF-8, which the row's text replaces with U+FFFD, while the path in the record keeps the
  // original byte.
  install.resource_dir = dir / "caf\xe9";
  row = install_row(install, 0);
  EXPECT_EQ(row.programDir, std::nullopt);
  EXPECT_TRUE(row.missing);
  EXPECT_EQ(row.resourceDir, (dir / "caf\xef\xbf\xbd").string());
}

}  // namespace
}  // namespace orvn
