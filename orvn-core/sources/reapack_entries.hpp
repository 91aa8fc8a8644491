// Catalog entries from a read ReaPack index, for one platform: ids, the one
// best source per install location, target paths, digests, action sections,
// pre-releases; and the package groups of the maker's index.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manager/platform.hpp"
#include "sources/catalog_entry.hpp"
#include "sources/reapack_index.hpp"

namespace orvn {

// ReaPack's type number for a package or source type text (exact case);
// 0 for any text it does not know.
std::uint32_t reapack_type_number(std::string_view type);

// Where a file goes below a resource folder, or none when it has no place:
// an unknown type, no file name, a ".." that would climb out of the type's
// folder (or out of the index's folder), or, for the types filed under
// their index, an index name that is not one plain path component.
std::optional<std::string> reapack_target_path(std::string_view index_name,
                                               std::string_view category,
                                               std::string_view package_type,
                                               std::optional<std::string_view> source_type,
                                               std::optional<std::string_view> file,
                                               std::string_view package_name);

// One entry per package, in document order, releases or not. `essential`
// names the essential components by id or package name. The entries own
// their texts; the index is freed with the call: pass it moved when it is
// not needed afterwards, which saves copying its lists.
std::vector<CatalogEntry> index_to_catalog_entries(ParsedIndex index, std::string_view url,
                                                   Platform platform, bool maker,
                                                   std::span<const std::string> essential);

// The entries of categories [first, last) of `index`, as the call above
// makes them: a large index can be converted in parts on several threads,
// and the parts joined in order give the same list.
std::vector<CatalogEntry> category_entries(const ParsedIndex& index, std::size_t first,
                                           std::size_t last, std::string_view url,
                                           Platform platform, bool maker,
                                           std::span<const std::string> essential);

std::vector<PackageGroup> index_package_groups(const ParsedIndex& index);

}  // namespace orvn
