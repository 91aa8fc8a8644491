#include "catalog/browse.hpp"

#include <algorithm>
#include <map>
#include <tuple>
#include <variant>

#include "catalog/installed.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace {

// A candidate with its place in the order.
struct Ranked {
  BrowseCandidate candidate;
  std::size_t position = 0;  // in catalog order
  std::string lower_name;    // filled once the candidate passed every filter
  int precedence = 0;
};

// Nearly every catalog text is ASCII, whose lower case needs no tables.
std::string search_lower(std::string_view text) {
  const bool ascii =
      std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? ascii_lower(text) : unicode_lower(text);
}

// The words never hold white space, so looking for one in each lower-cased
// part finds what a search of the parts joined by blanks finds.
bool matches_words(std::span<const std::string_view> words, std::string_view lower_name,
                   const CatalogEntry& entry, std::string_view repo) {
  const std::string rest = search_lower(repo) + ' ' + search_lower(entry.category.value_or("")) +
                           ' ' + search_lower(entry.description.value_or(""));
  return std::ranges::all_of(words, [&](std::string_view word) {
    return lower_name.find(word) != std::string_view::npos ||
           rest.find(word) != std::string::npos;
  });
}

bool is_installed_status(EntryStatus status) {
  switch (status) {
    case EntryStatus::up_to_date:
    case EntryStatus::update_available:
    case EntryStatus::newer_than_online:
    case EntryStatus::unknown:
    case EntryStatus::foreign: return true;
    case EntryStatus::not_installed:
    case EntryStatus::unsupported: return false;
  }
  return false;
}

int status_precedence(EntryStatus status) {
  if (status == EntryStatus::update_available) return 0;
  if (is_installed_status(status)) return 1;
  return 2;
}

int word_precedence(std::string_view lower_name, std::string_view first_word) {
  const std::size_t at = lower_name.find(first_word);
  if (at == 0) return 0;
  return at == std::string_view::npos ? 2 : 1;
}

// What the installation has of `entry`: ReaPack's own word for packages of
// other repositories, the full installed-state rules for the rest.
void set_installed_state(BrowseCandidate& candidate, const Release& newest, const Install& install,
                         InstalledContext& context, const RegistryVersionMap& registry_versions,
                         bool third_party) {
  const CatalogEntry& entry = *candidate.entry;
  if (third_party) {
    const auto key = registry_key_of_entry(entry);
    const auto found = key ? registry_versions.find(*key) : registry_versions.end();
    if (found == registry_versions.end()) {
      candidate.status = EntryStatus::not_installed;
      return;
    }
    candidate.installed = found->second;
    candidate.status = entry_status(InstalledInfo{.version = parse_version(found->second)}, &newest);
    return;
  }
  const std::optional<InstalledInfo> info = installed_info(install, entry, context);
  candidate.status = entry_status(info, &newest);
  if (info && info->version) candidate.installed = info->version->text;
}

std::vector<BrowseFacet> facet_list(const std::map<std::string, std::uint64_t, std::less<>>& counts) {
  std::vector<BrowseFacet> facets;
  facets.reserve(counts.size());
  for (const auto& [key, count] : counts) facets.push_back(BrowseFacet{key, count});
  return facets;
}

void add_to_facet(std::map<std::string, std::uint64_t, std::less<>>& counts, std::string_view key) {
  auto found = counts.find(key);
  if (found == counts.end()) found = counts.emplace(std::string(key), 0).first;
  ++found->second;
}

std::uint64_t page_size(std::uint64_t limit) {
  if (limit == 0) return kBrowseDefaultLimit;
  return std::min(limit, kBrowseMaxLimit);
}

PackageRow package_row(const BrowseCandidate& candidate, std::span<const std::string> pins) {
  const CatalogEntry& entry = *candidate.entry;
  std::optional<std::string> description;
  if (entry.description) {
    std::string collapsed = collapse_whitespace(*entry.description);
    if (!collapsed.empty()) description = std::move(collapsed);
  }
  return PackageRow{.id = entry.id,
                    .name = entry.name,
                    .repo = std::string(candidate.repo),
                    .category = entry.category,
                    .kind = entry.kind,
                    .description = std::move(description),
                    .online = std::string(candidate.online),
                    .installed = candidate.installed,
                    .status = candidate.status,
                    .homepage = entry.homepage,
                    .pinned = std::ranges::find(pins, entry.id) != pins.end(),
                    .pellwick = entry.pellwick};
}

}  // namespace

BrowsePage browse_catalog(const Catalog& catalog, const Install& install,
                          std::span<const std::string> pins, bool include_prereleases,
                          const BrowseQuery& query) {
  InstalledContext context = open_registry_and_state(install);
  const RegistryVersionMap registry_versions = registry_version_map(context);
  const std::string lower_text = search_lower(query.text);
  const std::vector<std::string_view> words = split_white_space(lower_text);

  BrowsePage page;
  std::map<std::string, std::uint64_t, std::less<>> repo_counts;
  std::map<std::string, std::uint64_t, std::less<>> kind_counts;
  std::vector<Ranked> kept;
  ThirdPartyTest third_party;
  for (std::size_t position = 0; position < catalog.entries.size(); ++position) {
    const CatalogEntry& entry = catalog.entries[position];
    const auto* origin = std::get_if<ReapackIndexOrigin>(&entry.origin);
    if (!origin) continue;
    const Release* newest = newest_release(entry, include_prereleases);
    if (!newest) continue;
    std::string lower_name;
    if (!words.empty()) {
      lower_name = search_lower(entry.name);
      if (!matches_words(words, lower_name, entry, origin->name)) continue;
    }

    BrowseCandidate candidate{.entry = &entry, .repo = origin->name, .online = newest->version.text};
    set_installed_state(candidate, *newest, install, context, registry_versions,
                        third_party(entry));
    if (candidate.installed) ++page.installed;
    if (candidate.status == EntryStatus::update_available &&
        std::ranges::find(pins, entry.id) == pins.end()) {
      ++page.updates;
    }
    add_to_facet(repo_counts, candidate.repo);
    add_to_facet(kind_counts, component_kind_text(entry.kind));
    if (!browse_filter(query, candidate)) continue;
    kept.push_back(Ranked{std::move(candidate), position, std::move(lower_name)});
  }
  page.repos = facet_list(repo_counts);
  page.kinds = facet_list(kind_counts);
  page.total = kept.size();

  for (Ranked& ranked : kept) {
    if (words.empty()) {
      ranked.lower_name = search_lower(ranked.candidate.entry->name);
      ranked.precedence = status_precedence(ranked.candidate.status);
    } else {
      ranked.precedence = word_precedence(ranked.lower_name, words.front());
    }
  }
  const std::uint64_t first = std::min<std::uint64_t>(query.offset, kept.size());
  const std::uint64_t end = first + std::min<std::uint64_t>(page_size(query.limit), kept.size() - first);
  // Positions differ, so the order is total and a partial sort gives the same page.
  std::ranges::partial_sort(kept, kept.begin() + static_cast<std::ptrdiff_t>(end), {},
                            [](const Ranked& r) {
                              return std::tie(r.precedence, r.lower_name, r.position);
                            });
  page.rows.reserve(end - first);
  for (std::uint64_t i = first; i < end; ++i) page.rows.push_back(package_row(kept[i].candidate, pins));
  return page;
}

bool browse_filter(const BrowseQuery& query, const BrowseCandidate& candidate) {
  if (!query.repo.empty() && query.repo != candidate.repo) return false;
  if (!query.kind.empty() && query.kind != component_kind_text(candidate.entry->kind)) return false;
  if (query.status == "updates") return candidate.status == EntryStatus::update_available;
  if (query.status == "installed") return is_installed_status(candidate.status);
  if (query.status == "not_installed") return candidate.status == EntryStatus::not_installed;
  return true;
}

std::string collapse_whitespace(std::string_view text) {
  const std::string valid = replace_invalid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::string_view word : split_white_space(valid)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  std::size_t chars = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if ((static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) continue;
    if (chars == kBrowseDescriptionChars) {
      out.resize(i);
      while (out.ends_with(' ')) out.pop_back();
      return out + "\u2026";
    }
    ++chars;
  }
  return out;
}

}  // namespace orvn
