// Choosing a catalog entry's newest release.
#include <gtest/gtest.h>

#include "catalog/refresh.hpp"
#include "sources/catalog_entry.hpp"

namespace orvn {
namespace {

// Makes one release for each pair of version text and pre-release flag, in the given order, which
// matters when versions tie.
CatalogEntry entry_with(std::initializer_list<std::pair<const char*, bool>> releases) {
  CatalogEntry entry;
  for (const auto& [version, pre] : releases) {
    entry.releases.push_back({parse_version(version), {{"u", "t", {}, std::nullopt}}, std::nullopt,
                              std::nullopt, std::nullopt, pre});
  }
  return entry;
}

// newest_release() returns a null pointer when nothing qualifies; it is shown here as "(none)".
std::string newest_text(const CatalogEntry& entry, bool pre) {
  const Release* release = newest_release(entry, pre);
  return release ? release->version.text : "(none)";
}

TEST(CatalogEntry, NewestReleaseSkipsPreReleasesUnlessAsked) {
  const CatalogEntry entry = entry_with({{"1.0", false}, {"2.0-beta", true}, {"1.5", false}});
  EXPECT_EQ(newest_text(entry, false), "1.5");
  EXPECT_EQ(newest_text(entry, true), "2.0-beta");
}

TEST(CatalogEntry, NewestReleaseTieGoesToTheLaterRelease) {
  // 1.2 and 1.2.0 compare as equal, so the position in the list decides. Comparing addresses shows
  // exactly which release was chosen.
  const CatalogEntry entry = entry_with({{"1.2", false}, {"1.2.0", false}});
  EXPECT_EQ(newest_release(entry, false), &entry.releases[1]);
}

TEST(CatalogEntry, NoNewestReleaseWhenNoneQualifies) {
  // The entry is a temporary that ends with this statement, so the result may only be compared
  // with null here.
  EXPECT_EQ(newest_release(entry_with({{"1.0rc1", true}, {"2.0rc1", true}}), false), nullptr);
  EXPECT_EQ(newest_release(CatalogEntry{}, true), nullptr);
}

// The catalog keeps each entry's newest releases with its ids; before it is
// indexed it finds them afresh, with the same answers.
TEST(CatalogEntry, CatalogKeepsTheNewestReleasesItsEntriesGive) {
  Catalog catalog;
  catalog.entries = {entry_with({{"1.0", false}, {"2.0-beta", true}, {"1.5", false}}),
                     entry_with({{"1.2", false}, {"1.2.0", false}}),
                     entry_with({{"1.0rc1", true}}), CatalogEntry{}};
  // The unindexed pass has to come first, because indexing changes the catalog for good.
  for (const bool indexed : {false, true}) {
    if (indexed) catalog.index_entries();
    for (std::size_t i = 0; i < catalog.entries.size(); ++i) {
      for (const bool pre : {false, true}) {
        // Both sides are pointers, so the catalog must point to the very release inside its own
        // entries, not to an equal copy.
        EXPECT_EQ(catalog.newest_release_of(i, pre), newest_release(catalog.entries[i], pre))
            << i << pre << indexed;
      }
    }
  }
  // Every entry has its place in newest, even those for which no release qualifies, so one
  // position serves both lists.
  EXPECT_EQ(catalog.newest.size(), catalog.entries.size());
}

}  // namespace
}  // namespace orvn
