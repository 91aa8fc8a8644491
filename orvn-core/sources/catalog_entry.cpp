/*
 * Picks a release in one pass over the whole list, giving null when the entry has none that
 * qualifies.
 */
#include "sources/catalog_entry.hpp"

namespace orvn {

const Release* newest_release(const CatalogEntry& entry, bool include_prereleases) {
  const Release* newest = nullptr;
  for (const Release& release : entry.releases) {
    if (release.prerelease && !include_prereleases) continue;
    if (!newest || compare_versions(newest->version, release.version) <= 0) newest = &release;
  }
  return newest;
}

}  // namespace orvn
