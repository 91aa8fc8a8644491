/*
 * Joins the repository list with the catalog: each row is copied into a view, which then gets its
 * approval, its number of entries and its source's fetch state. Entries are matched by the row's
 * name, sources by id or URL key.
 */
#include "repo_views.hpp"

#include <algorithm>
#include <variant>

#include "net/hosts.hpp"

namespace orvn::app {

namespace {

std::uint64_t packages_of(const Catalog& catalog, const std::string& name) {
  return static_cast<std::uint64_t>(std::ranges::count_if(catalog.entries, [&](const CatalogEntry& e) {
    // Entries of another origin kind give null here and count for no repository.
    const auto* origin = std::get_if<ReapackIndexOrigin>(&e.origin);
    return origin && origin->name == name;
  }));
}

// The built-in repositories' sources have ids of their own and are found by
// their URL.
const SourceInfo* source_of(const Catalog& catalog, const RepoRow& row) {
  const std::string key = repo_url_key(row.url);
  auto found = std::ranges::find_if(catalog.sources, [&](const SourceInfo& s) {
    // The first source in catalog order that matches either way wins; an id match further on is
    // not preferred.
    return s.id == row.id || repo_url_key(s.url) == key;
  });
  return found == catalog.sources.end() ? nullptr : &*found;
}

}  // namespace

std::vector<RepoView> repo_view_rows(const std::vector<RepoRow>& rows, const Catalog& catalog,
                                     const ApprovedHosts& approved) {
  std::vector<RepoView> views;
  views.reserve(rows.size());
  for (const RepoRow& row : rows) {
    // An empty host is refused before the allowlist is asked.
    RepoView view{.row = row,
                  .approved = !row.host.empty() && host_allowlist_check(row.host, approved),
                  .packages = packages_of(catalog, row.name)};
    if (const SourceInfo* source = source_of(catalog, row)) {
      view.ok = source->ok;
      view.error = source->error;
      view.fetchedAt = source->fetchedAt;
    }
    views.push_back(std::move(view));
  }
  return views;
}

}  // namespace orvn::app
