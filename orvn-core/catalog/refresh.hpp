// The in-memory catalog and its refresh: every source fetched in three
// waves of parallel workers, each body read by its format, the entries
// merged into one list in a fixed order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/sources.hpp"
#include "manager/error.hpp"
#include "manager/platform.hpp"
#include "net/client.hpp"
#include "repos.hpp"
#include "sources/catalog_entry.hpp"
#include "sources/reaper_site.hpp"
#include "text/text_hash.hpp"

namespace orvn {

// In this order they are marked essential in ReaTeam Extensions and placed
// in the catalog.
inline constexpr std::array<std::string_view, 4> ESSENTIAL_COMPONENT_IDS = {
    "ext:reapack", "ext:reaper-oss_SWS.ext", "ext:reaper_imgui.ext", "ext:js_ReaScriptAPI.ext"};

// At most this many fetches of one wave run at once.
inline constexpr std::size_t kFetchWorkers = 6;

// Catalog id -> position of the first entry with that id.
using EntryIndex = std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>>;

// What the package browser needs of every index package, worked out once per
// catalog rather than on every keystroke. A package's place is its position
// among the index packages, which follow catalog order; everything refers to
// entries by number, so a copied catalog keeps a valid index.
struct BrowseIndex {
  std::vector<std::uint32_t> entry;  // each package's place in `entries`
  // Each package's lower-cased name, index name, category, description and
  // own name, joined by blanks, with a blank after each package: a word
  // holds no white space, so it never matches across two packages.
  std::string text;
  std::vector<std::uint32_t> text_start;  // one more than packages: where the next would start
  std::vector<std::uint32_t> name_size;   // the lower-cased name's bytes at the start
  // How often each byte occurs in a sample of `text`: a word is looked for
  // by its rarest byte.
  std::array<std::uint32_t, 256> byte_counts{};
  // The places in the order of lower-cased names, ties in catalog order, and
  // each package's rank in it.
  std::vector<std::uint32_t> by_name;
  std::vector<std::uint32_t> name_rank;
  std::vector<std::string> repo_names;  // in byte order
  std::vector<std::uint32_t> repo;      // into repo_names
  std::vector<std::uint8_t> kind;       // a ComponentKind
  std::vector<std::uint8_t> flags;      // the BrowseFlag bits
  // (RegistryKeyHash of the ReaPack registry key, place) of the packages of
  // other repositories, in hash order: ReaPack's registry alone says which
  // of them are installed.
  using KeyedPlace = std::pair<std::size_t, std::uint32_t>;
  std::vector<KeyedPlace> by_registry_key;

  std::size_t size() const { return entry.size(); }
};

enum BrowseFlag : std::uint8_t {
  kBrowseStableRelease = 1,  // a newest release without pre-releases
  kBrowseAnyRelease = 2,     // a newest release with them
  kBrowseThirdParty = 4,
};

struct Catalog;

// The browse index of one catalog, made when a browser page first asks for
// it, once whichever thread asks: a view that only lists rows never pays for
// it. A copy of the catalog makes its own.
class BrowseIndexCell {
 public:
  BrowseIndexCell() = default;
  BrowseIndexCell(const BrowseIndexCell&) {}
  BrowseIndexCell& operator=(const BrowseIndexCell&) {
    reset();
    return *this;
  }
  BrowseIndexCell(BrowseIndexCell&&) noexcept = default;
  BrowseIndexCell& operator=(BrowseIndexCell&&) noexcept = default;

  const BrowseIndex& get(const Catalog& catalog) const;
  // Forgets an index made before the entries changed.
  void reset() { cell_ = std::make_unique<Cell>(); }

 private:
  struct Cell {
    std::once_flag made;
    BrowseIndex index;
  };
  std::unique_ptr<Cell> cell_ = std::make_unique<Cell>();
};

struct Catalog {
  std::vector<CatalogEntry> entries;
  std::vector<PackageGroup> groups;  // of the maker's index
  std::string maker_index_name;      // empty when the maker's index was not read
  std::vector<PublishedHash> reaper_hashes;
  // The built-in sources in their order, then each fetched repository of the list.
  std::vector<SourceInfo> sources;
  Platform platform = build_platform();
  // Filled by refresh_catalog; code that fills `entries` itself calls index_entries().
  EntryIndex first_by_id;
  // Each entry's newest release without and with pre-releases, as a
  // position in its releases (kNoRelease for none), filled with
  // `first_by_id`: the browser needs it for every entry on every page.
  std::vector<std::array<std::uint32_t, 2>> newest;
  // Empty when the catalog holds no index packages.
  BrowseIndexCell browse;

  // Ids repeat only among the maker's entries; the first in catalog order wins.
  const CatalogEntry* find(std::string_view id) const;
  void index_entries();
  // newest_release of entries[i], from `newest` when it is filled.
  const Release* newest_release_of(std::size_t i, bool include_prereleases) const;
};

// Records every failed source in `sources` rather than failing. The one
// error is a fetch worker that could not be started or did not end
// normally: then this build gives no catalog at all.
Result<Catalog> refresh_catalog(HttpClient& client, Platform platform,
                                const std::filesystem::path& cache_dir, bool force, bool offline,
                                std::span<const RepoRow> repositories);

}  // namespace orvn
