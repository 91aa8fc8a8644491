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
#include "support/real_catalog.hpp"
#include "support/testutil.hpp"

namespace orvn {
namespace {

namespace fs = std::filesystem;

class RealOverview : public ::testing::Test {
 protected:
  void SetUp() override {
    auto real = test::realdata_dir();
    if (!real) GTEST_SKIP() << "real data folder ../shared/realdata is absent";
    resource_ = *real / "portable-win64";
    auto catalog = test::catalog_from_reapack_cache(resource_, cache_.path(), build_platform());
    ASSERT_TRUE(catalog) << catalog.error().message();
    catalog_ = std::move(*catalog);
    install_ = test::portable_install_at(resource_);
  }

  fs::path resource_;
  test::TempDir cache_;
  Catalog catalog_;
  Install install_;
};

std::string text_or(const std::optional<std::string>& text, std::string_view none) {
  return text ? *text : std::string(none);
}

TEST_F(RealOverview, ShowsEveryPackageReaPackInstalled) {
  const Overview overview = build_overview(catalog_, install_, {}, false);

  std::map<std::string_view, std::size_t> by_status;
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
  const auto missing = std::ranges::count_if(overview.components, &ComponentRow::missingFiles);
  const auto detected = detect_reaper_version(resource_, install_.platform);
  std::cout << fmt::format(
      "rows with missing files: {} (the copy holds no scripts or plug-ins); "
      "REAPER in the folder: {}\n",
      missing, detected ? detected->version.text + " from " + detected->source : "-");
  const std::size_t step = std::max<std::size_t>(1, overview.components.size() / 10);
  for (std::size_t i = 0; i < overview.components.size() && i / step < 10; i += step) {
    const ComponentRow& row = overview.components[i];
    std::cout << fmt::format("  {:<70.70} {:>12} {:>12}  {}\n", row.id, text_or(row.installed, "-"),
                             text_or(row.online, "-"), entry_status_text(row.status));
  }

  for (const ComponentRow& row : overview.components) {
    if (row.status == EntryStatus::up_to_date) continue;
    std::cout << fmt::format("  {:<70.70} {:>12} {:>12}  {}\n", row.id, text_or(row.installed, "-"),
                             text_or(row.online, "-"), entry_status_text(row.status));
  }

  // Every registry entry that a catalog entry stands for has that entry's row,
  // showing the registry's version.
  RegistryKeyMap<const CatalogEntry*> by_key;
  for (const CatalogEntry& entry : catalog_.entries) {
    if (auto key = registry_key_of_entry(entry)) by_key.try_emplace(std::move(*key), &entry);
  }
  std::unordered_map<std::string_view, const ComponentRow*> rows;
  for (const ComponentRow& row : overview.components) rows.emplace(row.id, &row);
  std::set<std::string> index_names;
  for (const CatalogEntry& entry : catalog_.entries) {
    if (const auto* origin = std::get_if<ReapackIndexOrigin>(&entry.origin))
      index_names.insert(origin->name);
  }

  const InstalledContext context = open_registry_and_state(install_);
  ASSERT_EQ(context.entries.size(), 1992u);
  std::size_t of_catalog_indexes = 0, covered = 0, gone_from_index = 0;
  for (const RegistryEntry& recorded : context.entries) {
    if (!index_names.contains(recorded.remote)) continue;
    ++of_catalog_indexes;
    const auto entry =
        by_key.find(RegistryKey{recorded.remote, recorded.category, recorded.package});
    if (entry == by_key.end()) {
      if (++gone_from_index <= 5) {
        std::cout << fmt::format("  no longer in its index: {} / {} / {}\n", recorded.remote,
                                 recorded.category, recorded.package);
      }
      continue;
    }
    const auto row = rows.find(entry->second->id);
    ASSERT_NE(row, rows.end()) << entry->second->id;
    EXPECT_EQ(row->second->installed, parse_version(recorded.version).text) << entry->second->id;
    ++covered;
  }
  std::cout << fmt::format(
      "registry: {} entries, {} of the catalog's indexes; {} have their row, {} are no longer "
      "in their index\n",
      context.entries.size(), of_catalog_indexes, covered, gone_from_index);
  EXPECT_EQ(covered + gone_from_index, of_catalog_indexes);
  EXPECT_GT(covered, 1900u);
}

TEST_F(RealOverview, BrowsesTheInstalledPackagesAndCreatesNothing) {
  const auto before = fs::last_write_time(resource_ / "ReaPack" / "registry.db");
  const BrowsePage all = browse_catalog(catalog_, install_, {}, false, {.status = "installed"});
  const BrowsePage glue = browse_catalog(catalog_, install_, {}, false, {.text = "ITEM glue"});
  std::cout << fmt::format(
      "browse: {} installed ({} with updates); \"ITEM glue\": {} packages, first {}\n", all.total,
      all.updates, glue.total, glue.rows.empty() ? "-" : glue.rows.front().name);
  EXPECT_EQ(all.total, all.installed);  // no foreign or unknown ones: nothing lies on disk
  EXPECT_GT(all.total, 1900u);
  EXPECT_GT(glue.total, 0u);
  EXPECT_EQ(fs::last_write_time(resource_ / "ReaPack" / "registry.db"), before);
  EXPECT_FALSE(fs::exists(resource_ / "Orvenast"));
  EXPECT_FALSE(fs::exists(resource_ / "ReaPack" / "registry.db-journal"));
  EXPECT_FALSE(fs::exists(resource_ / "ReaPack" / "registry.db-wal"));
}

}  // namespace
}  // namespace orvn
