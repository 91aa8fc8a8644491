// Choosing a catalog entry's newest release.
#include <gtest/gtest.h>

#include "catalog/entry.hpp"

namespace orvn {
namespace {

CatalogEntry entry_with(std::initializer_list<std::pair<const char*, bool>> releases) {
  CatalogEntry entry;
  for (const auto& [version, pre] : releases) {
    entry.releases.push_back({parse_version(version), {{"u", "t", {}, std::nullopt}}, std::nullopt,
                              std::nullopt, std::nullopt, pre});
  }
  return entry;
}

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
  const CatalogEntry entry = entry_with({{"1.2", false}, {"1.2.0", false}});
  EXPECT_EQ(newest_release(entry, false), &entry.releases[1]);
}

TEST(CatalogEntry, NoNewestReleaseWhenNoneQualifies) {
  EXPECT_EQ(newest_release(entry_with({{"1.0rc1", true}, {"2.0rc1", true}}), false), nullptr);
  EXPECT_EQ(newest_release(CatalogEntry{}, true), nullptr);
}

}  // namespace
}  // namespace orvn
