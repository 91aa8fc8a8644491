// The package browser: every package of every ReaPack index in the catalog,
// searched and filtered against one installation, in a stable relevance
// order, one page at a time, with the counts the filter menus show. It is
// the one view that lists packages of other repositories that are not
// installed. Member names are the keys of the records' JSON forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/refresh.hpp"
#include "catalog/rows.hpp"
#include "json/json.hpp"
#include "manager/install.hpp"

namespace orvn {

// Every field may be left out; an empty text filters nothing.
struct BrowseQuery {
  std::string text;
  std::string repo;    // an index name, exactly
  std::string kind;    // a kind's text, such as "script"
  std::string status;  // "updates", "installed", "not_installed"; anything else keeps all
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;  // 0 asks for the default page
  bool operator==(const BrowseQuery&) const = default;
};

inline constexpr std::uint64_t kBrowseDefaultLimit = 100;
inline constexpr std::uint64_t kBrowseMaxLimit = 300;
// Longer descriptions are cut to this many characters and marked with "…".
inline constexpr std::size_t kBrowseDescriptionChars = 240;

struct BrowseFacet {
  std::string key;
  std::uint64_t count = 0;
  bool operator==(const BrowseFacet&) const = default;
};

struct PackageRow {
  std::string id;
  std::string name;
  std::string repo;  // the index name
  std::optional<std::string> category;
  ComponentKind kind = ComponentKind::Other;
  std::optional<std::string> description;  // white space collapsed, shortened
  std::string online;
  std::optional<std::string> installed;  // absent when not installed or of no known version
  EntryStatus status = EntryStatus::not_installed;
  std::optional<std::string> homepage;
  bool pinned = false;
  bool pellwick = false;
  bool operator==(const PackageRow&) const = default;
};

struct BrowsePage {
  std::uint64_t total = 0;  // packages passing every filter
  std::vector<PackageRow> rows;
  // Counted after the text search and before the other filters, keys in byte order.
  std::vector<BrowseFacet> repos;
  std::vector<BrowseFacet> kinds;
  std::uint64_t installed = 0;
  std::uint64_t updates = 0;  // pinned packages not counted
  bool operator==(const BrowsePage&) const = default;
};

BrowsePage browse_catalog(const Catalog& catalog, const Install& install,
                          std::span<const std::string> pins, bool include_prereleases,
                          const BrowseQuery& query);

// Needs the catalog's `newest` filled (Catalog::index_entries does both).
BrowseIndex browse_index(const Catalog& catalog);

// Words joined by single blanks; past kBrowseDescriptionChars characters cut
// there, trailing blanks dropped, and "…" added.
std::string collapse_whitespace(std::string_view text);

}  // namespace orvn

namespace orvn::json {

template <>
struct Codec<BrowseQuery> : StructCodec<BrowseQuery, Codec<BrowseQuery>> {
  using Q = BrowseQuery;
  static constexpr std::string_view expected = "struct BrowseQuery";
  static constexpr auto fields =
      std::tuple{defaulted("text", &Q::text),     defaulted("repo", &Q::repo),
                 defaulted("kind", &Q::kind),     defaulted("status", &Q::status),
                 defaulted("offset", &Q::offset), defaulted("limit", &Q::limit)};
};

}  // namespace orvn::json

namespace orvn::json {

template <>
struct Codec<BrowseFacet> : StructCodec<BrowseFacet, Codec<BrowseFacet>> {
  static constexpr std::string_view expected = "struct BrowseFacet";
  static constexpr auto fields =
      std::tuple{field("key", &BrowseFacet::key), field("count", &BrowseFacet::count)};
};

template <>
struct Codec<PackageRow> : StructCodec<PackageRow, Codec<PackageRow>> {
  using R = PackageRow;
  static constexpr std::string_view expected = "struct PackageRow";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("name", &R::name),
      field("repo", &R::repo),
      field("category", &R::category),
      field("kind", &R::kind),
      field("description", &R::description),
      field("online", &R::online),
      field("installed", &R::installed),
      field("status", &R::status),
      field("homepage", &R::homepage),
      field("pinned", &R::pinned),
      field("pellwick", &R::pellwick),
  };
};

template <>
struct Codec<BrowsePage> : StructCodec<BrowsePage, Codec<BrowsePage>> {
  using R = BrowsePage;
  static constexpr std::string_view expected = "struct BrowsePage";
  static constexpr auto fields =
      std::tuple{field("total", &R::total), field("rows", &R::rows),
                 field("repos", &R::repos), field("kinds", &R::kinds),
                 field("installed", &R::installed), field("updates", &R::updates)};
};

}  // namespace orvn::json
