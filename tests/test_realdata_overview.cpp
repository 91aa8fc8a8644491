// The overview and the package browser of a real REAPER installation (a
// portable Windows folder with ReaPack's registry of 1,992 packages) against
// the catalog of the eight indexes its ReaPack had cached.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "catalog/browse.hpp"
#include "catalog/rows.hpp"
#include "support/browse_digests.hpp"
#include "support/real_catalog.hpp"
#include "support/testutil.hpp"

namespace orvn {
namespace {

namespace fs = std::filesystem;

// Each test gets a new fixture object, so the catalog is built again for each and no test sees
// what another has changed.
class RealOverview : public ::testing::Test {
 protected:
  void SetUp() override {
    auto real = test::realdata_dir();
    // A skip in SetUp keeps the test body from running, so the tests can rely on the members being
    // filled.
    if (!real) GTEST_SKIP() << "real data folder ../shared/realdata is absent";
    // This is the shared folder itself, not a copy, so nothing here may write to it. What building
    // the catalog stores goes to the temporary folder instead.
    resource_ = *real / "portable-win64";
    auto catalog = test::catalog_from_reapack_cache(resource_, cache_.path(), build_platform());
    // A fatal failure in SetUp also stops the body, so no test runs against an empty catalog.
    ASSERT_TRUE(catalog) << catalog.error().message();
    catalog_ = std::move(*catalog);
    install_ = test::portable_install_at(resource_);
  }

  fs::path resource_;
  test::TempDir cache_;
  Catalog catalog_;
  Install install_;
};

// Used for the printed tables only, where an absent version needs something to show in its column.
std::string text_or(const std::optional<std::string>& text, std::string_view none) {
  return text ? *text : std::string(none);
}

TEST_F(RealOverview, ShowsEveryPackageReaPackInstalled) {
  const Overview overview = build_overview(catalog_, install_, {}, false);

  std::map<std::string_view, std::size_t> by_status;
  // REAPER has its own row outside the components, so it is added to the tally separately.
  // Everything printed in this part is for the reader; the expectations come further down.
  ++by_status[entry_status_text(overview.reaper.status)];
  for (const ComponentRow& row : overview.components) ++by_status[entry_status_text(row.status)];
  std::cout << fmt::format("catalog: {} entries; overview: {} component rows\n",
                           catalog_.entries.size(), overview.components.size());
  for (const auto& [status, n] : by_status) std::cout << fmt::format("  {:<18} {:>5}\n", status, n);
  const StatusCounts& c = overview.counts;
  std::cout << fmt::format(
      "counts: upToDate {} updates {} notInstalled {} unknown {} total {}; health {}\n", c.upToDate,
      c.updates, c.notInstalled, c.unknown, c.total, overview.health);
  std::cout << fmt::format(
      "REAPER row: {} (installed {}, online {}); reaperVersion {}\n",
      entry_status_text(overview.reaper.status), text_or(overview.reaper.installed, "-"),
      text_or(overview.reaper.online, "-"), text_or(overview.install.reaperVersion, "absent"));
  // The member pointer serves as the predicate: a row counts if its missingFiles converts to true.
  const auto missing = std::ranges::count_if(overview.components, &ComponentRow::missingFiles);
  const auto detected = detect_reaper_version(resource_, install_.platform);
  std::cout << fmt::format(
      "rows with missing files: {} (the copy holds no scripts or plug-ins); "
      "REAPER in the folder: {}\n",
      missing, detected ? detected->version.text + " from " + detected->source : "-");
  // Prints about ten rows spread over the list. The minimum of 1 keeps the loop moving when there
  // are fewer than ten rows. The second condition caps the output: 25 rows give a step of 2, which
  // alone would print 13 rows, but the loop ends after index 18 with ten.
  const std::size_t step = std::max<std::size_t>(1, overview.components.size() / 10);
  for (std::size_t i = 0; i < overview.components.size() && i / step < 10; i += step) {
    const ComponentRow& row = overview.components[i];
    std::cout << fmt::format("  {:<70.70} {:>12} {:>12}  {}\n", row.id, text_or(row.installed, "-"),
                             text_or(row.online, "-"), entry_status_text(row.status));
  }

  // Rows that are not up to date are all printed, since the sample above may miss them.
  for (const ComponentRow& row : overview.components) {
    if (row.status == EntryStatus::up_to_date) continue;
    std::cout << fmt::format("  {:<70.70} {:>12} {:>12}  {}\n", row.id, text_or(row.installed, "-"),
                             text_or(row.online, "-"), entry_status_text(row.status));
  }

  // Every registry entry that a catalog entry stands for has that entry's row,
  // showing the registry's version.
  RegistryKeyMap<const CatalogEntry*> by_key;
  // The map points into catalog_.entries, which must not change while it is used. Entries without
  // a registry key are left out, and if two share a key the first one stays.
  for (const CatalogEntry& entry : catalog_.entries) {
    if (auto key = registry_key_of_entry(entry)) by_key.try_emplace(std::move(*key), &entry);
  }
  // The keys are views of the ids inside overview and the values point to its rows, so both are
  // valid only as long as overview lives unchanged.
  std::unordered_map<std::string_view, const ComponentRow*> rows;
  for (const ComponentRow& row : overview.components) rows.emplace(row.id, &row);
  // Only entries that come from a ReaPack index give a name here; those of another origin have no
  // counterpart among the registry's remotes.
  std::set<std::string> index_names;
  for (const CatalogEntry& entry : catalog_.entries) {
    if (const auto* origin = std::get_if<ReapackIndexOrigin>(&entry.origin))
      index_names.insert(origin->name);
  }

  const InstalledContext context = open_registry_and_state(install_);
  // A fixed number makes a registry that was read only in part fail here, before the loop draws
  // conclusions from it.
  ASSERT_EQ(context.entries.size(), 1992u);
  std::size_t of_catalog_indexes = 0, covered = 0, gone_from_index = 0;
  for (const RegistryEntry& recorded : context.entries) {
    // The registry may name indexes that the catalog does not have. No row can be expected for
    // their packages, so they are left out of the count.
    if (!index_names.contains(recorded.remote)) continue;
    ++of_catalog_indexes;
    // A package is found by index, category and name together, since a name alone need not be
    // unique.
    const auto entry =
        by_key.find(RegistryKey{recorded.remote, recorded.category, recorded.package});
    if (entry == by_key.end()) {
      // A package may have been dropped from its index after it was installed. That is counted,
      // not failed, and the first five are printed as examples.
      if (++gone_from_index <= 5) {
        std::cout << fmt::format("  no longer in its index: {} / {} / {}\n", recorded.remote,
                                 recorded.category, recorded.package);
      }
      continue;
    }
    const auto row = rows.find(entry->second->id);
    // Once the catalog has an entry for an installed package, a missing row is an error. The
    // ASSERT also protects the use of the iterator in the next line.
    ASSERT_NE(row, rows.end()) << entry->second->id;
    // Both sides must be in the same form, so the registry's text goes through parse_version
    // before it is compared.
    EXPECT_EQ(row->second->installed, parse_version(recorded.version).text) << entry->second->id;
    ++covered;
  }
  std::cout << fmt::format(
      "registry: {} entries, {} of the catalog's indexes; {} have their row, {} are no longer "
      "in their index\n",
      context.entries.size(), of_catalog_indexes, covered, gone_from_index);
  // Each counted package takes one of the two ways through the loop, so the two numbers must add
  // up to the whole.
  EXPECT_EQ(covered + gone_from_index, of_catalog_indexes);
  // Without a lower limit the test would pass even if every package were taken as gone from its
  // index, for instance through keys that never match.
  EXPECT_GT(covered, 1900u);
}

TEST_F(RealOverview, BrowsesTheInstalledPackagesAndCreatesNothing) {
  // The time is read before the first query, so any write to the registry by the calls below would
  // show in the comparison at the end.
  const auto before = fs::last_write_time(resource_ / "ReaPack" / "registry.db");
  const BrowsePage all = browse_catalog(catalog_, install_, {}, false, {.status = "installed"});
  // The capitals are deliberate: the search has to find names whatever their case.
  const BrowsePage glue = browse_catalog(catalog_, install_, {}, false, {.text = "ITEM glue"});
  std::cout << fmt::format(
      "browse: {} installed ({} with updates); \"ITEM glue\": {} packages, first {}\n", all.total,
      all.updates, glue.total, glue.rows.empty() ? "-" : glue.rows.front().name);
  EXPECT_EQ(all.total, all.installed);  // no foreign or unknown ones: nothing lies on disk
  EXPECT_GT(all.total, 1900u);
  EXPECT_GT(glue.total, 0u);
  // Browsing must leave the user's folder as it was. Besides the unchanged time this means no
  // Orvenast folder and none of the journal or WAL files that SQLite can place beside a database
  // it writes to.
  EXPECT_EQ(fs::last_write_time(resource_ / "ReaPack" / "registry.db"), before);
  EXPECT_FALSE(fs::exists(resource_ / "Orvenast"));
  EXPECT_FALSE(fs::exists(resource_ / "ReaPack" / "registry.db-journal"));
  EXPECT_FALSE(fs::exists(resource_ / "ReaPack" / "registry.db-wal"));
}

TEST_F(RealOverview, BrowsePagesStayAsTheyWere) {
  // A digest stands for a whole result, so a change in rows, order or values that it covers fails
  // without naming the field. Equal digests in the table mean equal results: "ITEM glue" and "
  // item   GLUE  " share one, so neither case nor extra spaces matter. Fields that a query does
  // not name keep their defaults.
  const std::vector<test::BrowseDigestCase> cases = {
      {{}, false, "67a3934ccd4bc6aa13bb219a06737c374a933847833d571c769a4aed2e9160f1"},
      {{}, true, "1fb1382662969d9dbc622073837f1cc43c04a0ceef90994d52cc89d0df08c98f"},
      {{.offset = 100, .limit = 300}, false, "4bfd1d251af6619e97529749a9e1a9fd96edd0f3b768243d407baf4f93037cae"},
      {{.offset = 1000000}, false, "e3a8a79ffe291ada4c3785f5b76283671ed20b317010d0c1ab59e73e434267f3"},
      {{.text = "glue"}, false, "876524ecc60bf692c886ac1d5f3c4a8db2cfd69f183ee5d1be13cbececb83a3b"},
      {{.text = "ITEM glue", .limit = 300}, false, "f7934a0a3e1fb6e22b9d5793541d013c6354dfd41d38a523751ca8378eba324b"},
      {{.text = "  item   GLUE  "}, true, "f7934a0a3e1fb6e22b9d5793541d013c6354dfd41d38a523751ca8378eba324b"},
      {{.text = "mpl_", .offset = 300, .limit = 300}, false, "2d41959955623a264204a08fb454726195cec721bb2c18d5501fb88a30b2a737"},
      {{.text = "x-raym_split region"}, false, "353be675858bcdaeef6496a502783f5963e55d0f9431dfd60ddce94b9daa5a60"},
      {{.text = "lua", .offset = 2000, .limit = 1}, false, "8595244d15df6200e7702a82db860db0c003605b047de7683a77398105d95b84"},
      {{.text = "a", .limit = 300}, false, "fb3c590ac0e4f507fb9e8f48c8a0d7fe6edd50eb96374483b74a472959bd85fd"},
      {{.text = "über"}, false, "9961da29fe5ace169430d2afc4635260e662f3e94352c44ce3e048febb39ac9f"},
      {{.text = "é"}, false, "9961da29fe5ace169430d2afc4635260e662f3e94352c44ce3e048febb39ac9f"},
      {{.text = "sws"}, true, "5aeb8e23686a44371f850bb3349d7b491be7e8c8c64aba56bb7b794f9d2467f2"},
      {{.text = "zzzzqqq"}, false, "9961da29fe5ace169430d2afc4635260e662f3e94352c44ce3e048febb39ac9f"},
      {{.text = "reapack.com"}, false, "9961da29fe5ace169430d2afc4635260e662f3e94352c44ce3e048febb39ac9f"},
      {{.status = "installed", .limit = 300}, false, "670ffec8c9b4c6a3b1b238138f1d4fe842c7eac514a5002c5e12562e39fc3ee1"},
      {{.status = "installed", .offset = 1900, .limit = 300}, true, "902201ad430aafbfc1c954063d4f5b40be04fbf315b232e91ac43aaca6ce457f"},
      {{.status = "updates", .limit = 300}, false, "9e0660d1952724ab8e55f8643a7c92b1723df220baf07c72622ee83132d0d161"},
      {{.status = "not_installed", .offset = 5000, .limit = 300}, false, "9e0660d1952724ab8e55f8643a7c92b1723df220baf07c72622ee83132d0d161"},
      {{.text = "track", .status = "installed", .limit = 300}, false, "d3549d3ca4304e72b344db02e62c804af16fbe953b38fb8b36e7800084b19e4f"},
      {{.repo = "ReaTeam Scripts", .kind = "script", .offset = 50}, false, "68be7c010dcab49ed67a866bff41409b4b10f284a4dfd917ed84c91cb4c2efa0"},
      {{.repo = "ReaTeam Extensions"}, false, "bf4e521302b35354755b9376aef4307ea3a115d144070d7baf69b4f7fa56a583"},
      {{.text = "js", .repo = "ReaTeam JSFX", .kind = "effect", .limit = 300}, false, "53ec7eedf983c228ccef55e1493b962298cf33947eaf917f022908c607a5ab9c"},
      {{.repo = "no such index"}, false, "9e0660d1952724ab8e55f8643a7c92b1723df220baf07c72622ee83132d0d161"},
      {{.kind = "theme", .status = "not_installed"}, false, "9e0660d1952724ab8e55f8643a7c92b1723df220baf07c72622ee83132d0d161"},
  };
  // Pins change the update count and the rows' flag.
  std::vector<std::string> pins;
  // Takes the entries at 0, 97, 194 and so on. The choice depends only on the order of the
  // catalog, so the pins, and with them the digests, are the same on every run.
  for (std::size_t i = 0; i < catalog_.entries.size(); i += 97) pins.push_back(catalog_.entries[i].id);
  // All cases run against the same catalog, installation and pins; the digests hold only for this
  // combination.
  test::expect_browse_digests(catalog_, install_, pins, cases);
}

}  // namespace
}  // namespace orvn
