#include "catalog/browse.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <variant>

#include "catalog/installed.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace {

// Both loops below are written without early exits or branches, so the
// compiler turns them into vector code: searches lower-case whole
// descriptions of tens of thousands of packages.
bool is_ascii(std::string_view text) {
  unsigned char any = 0;
  for (const char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// Nearly every catalog text is ASCII, whose lower case needs no tables.
void append_lower(std::string& out, std::string_view text) {
  if (!is_ascii(text)) {
    out += unicode_lower(text);
    return;
  }
  const std::size_t at = out.size();
  out += text;
  for (char& c : std::span(out).subspan(at)) {
    const bool upper = static_cast<unsigned char>(c - 'A') < 26;
    c = static_cast<char>(c + (upper ? 'a' - 'A' : 0));
  }
}

std::string search_lower(std::string_view text) {
  std::string out;
  append_lower(out, text);
  return out;
}

std::string_view text_of(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view();
}

// The package's own name, as its index writes it: the display name turns
// "_" into blanks and drops the script suffix, so without it a package
// could not be found by the name its users know.
std::string_view own_name(std::string_view id) {
  const std::size_t slash = id.rfind('/');
  if (slash != std::string_view::npos) return id.substr(slash + 1);
  return id.substr(id.find(':') + 1);
}

// A word holds no white space, so it occurs in the search text exactly when
// it occurs in one of its parts, and never across the blank between two.
class TextMatcher {
 public:
  explicit TextMatcher(std::span<const std::string_view> words) : words_(words) {}

  // Every word occurs; `precedence` is then the rank the first word gives:
  // 0 where the name starts with it, 1 where the name holds it, else 2.
  bool matches(const SearchText& search, int& precedence) const {
    const std::string_view text = search.text;
    const std::size_t at = text.find(words_.front());
    if (at == std::string_view::npos) return false;
    if (!std::ranges::all_of(words_.subspan(1), [&](std::string_view word) {
          return text.find(word) != std::string_view::npos;
        })) {
      return false;
    }
    precedence = at == 0 ? 0 : (at + words_.front().size() <= search.name_size ? 1 : 2);
    return true;
  }

 private:
  std::span<const std::string_view> words_;
};

// A candidate that passed every filter, with the rank that comes first in
// the order.
struct Ranked {
  BrowseCandidate candidate;
  int precedence = 0;  // 0 to 2
};

// Within a rank, by lower-cased name, then by `index`, the place among the
// kept candidates, which follows catalog order.
struct SortKey {
  int precedence = 0;
  std::string_view lower_name;
  std::size_t index = 0;
  auto operator<=>(const SortKey&) const = default;
};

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

// What the installation has of `entry`: ReaPack's own word for packages of
// other repositories, the full installed-state rules for the rest. Version
// texts that are not the registry's are kept in `texts`.
void set_installed_state(BrowseCandidate& candidate, const Release& newest, const Install& install,
                         InstalledContext& context, const RegistryVersionMap& registry_versions,
                         bool third_party, std::deque<std::string>& texts) {
  const CatalogEntry& entry = *candidate.entry;
  if (third_party) {
    const auto key = registry_key_view_of_entry(entry);
    const auto found = key ? registry_versions.find(*key) : registry_versions.end();
    if (found == registry_versions.end()) {
      candidate.status = EntryStatus::not_installed;
      return;
    }
    candidate.installed = found->second;
    candidate.status =
        entry_status(InstalledInfo{.version = parse_version(found->second)}, &newest);
    return;
  }
  const std::optional<InstalledInfo> info = installed_info(install, entry, context);
  candidate.status = entry_status(info, &newest);
  if (info && info->version) candidate.installed = texts.emplace_back(info->version->text);
}

// Counts per key in byte order of the keys. An index's packages follow one
// another, so the counter of the last key is kept at hand.
class FacetCounter {
 public:
  void add(std::string_view key) {
    if (!last_ || last_->first != key) {
      auto found = counts_.find(key);
      if (found == counts_.end()) found = counts_.emplace(std::string(key), 0).first;
      last_ = &*found;
    }
    ++last_->second;
  }
  std::vector<BrowseFacet> facets() const {
    std::vector<BrowseFacet> list;
    list.reserve(counts_.size());
    for (const auto& [key, count] : counts_) list.push_back(BrowseFacet{key, count});
    return list;
  }

 private:
  std::map<std::string, std::uint64_t, std::less<>> counts_;
  std::pair<const std::string, std::uint64_t>* last_ = nullptr;
};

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
                    .installed = candidate.installed
                                     ? std::optional<std::string>(*candidate.installed)
                                     : std::nullopt,
                    .status = candidate.status,
                    .homepage = entry.homepage,
                    .pinned = std::ranges::find(pins, entry.id) != pins.end(),
                    .pellwick = entry.pellwick};
}

// Places [first, end) of the browse order. The ranks split the order into
// three runs; only the runs that the page reaches have their names
// lower-cased and compared, so the first page of 50,000 packages sorts only
// those ahead of the rest.
std::vector<PackageRow> ordered_page(std::span<const Ranked> kept, std::uint64_t first,
                                     std::uint64_t end, std::span<const std::string> pins) {
  std::array<std::size_t, 3> run_sizes{};
  for (const Ranked& ranked : kept) ++run_sizes[static_cast<std::size_t>(ranked.precedence)];
  std::array<bool, 3> reached{};
  std::size_t before = 0;  // candidates of the runs wholly before the page
  std::size_t start = 0;
  for (std::size_t run = 0; run < run_sizes.size(); ++run) {
    const std::size_t stop = start + run_sizes[run];
    reached[run] = stop > first && start < end;
    if (stop <= first) before += run_sizes[run];
    start = stop;
  }

  // The names go into one buffer, so ordering many packages does not make
  // as many strings.
  std::size_t name_bytes = 0;
  std::vector<std::size_t> picked;
  picked.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!reached[static_cast<std::size_t>(kept[i].precedence)]) continue;
    picked.push_back(i);
    name_bytes += kept[i].candidate.entry->name.size();
  }
  std::string names;
  names.reserve(name_bytes);
  std::vector<std::size_t> name_ends;
  name_ends.reserve(picked.size());
  for (const std::size_t i : picked) {
    append_lower(names, kept[i].candidate.entry->name);
    name_ends.push_back(names.size());
  }
  std::vector<SortKey> order(picked.size());
  for (std::size_t j = 0; j < picked.size(); ++j) {
    const std::size_t begin = j == 0 ? 0 : name_ends[j - 1];
    order[j] = SortKey{kept[picked[j]].precedence,
                       std::string_view(names).substr(begin, name_ends[j] - begin), picked[j]};
  }

  // The keys differ in `index`, so the order is total: placing the page's
  // first candidate and sorting only the page gives what a full sort would.
  const auto page_begin = order.begin() + static_cast<std::ptrdiff_t>(first - before);
  const auto page_end = order.begin() + static_cast<std::ptrdiff_t>(end - before);
  std::ranges::nth_element(order, page_begin);
  std::ranges::partial_sort(page_begin, page_end, order.end());
  std::vector<PackageRow> rows;
  rows.reserve(end - first);
  for (auto key = page_begin; key != page_end; ++key)
    rows.push_back(package_row(kept[key->index].candidate, pins));
  return rows;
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
  FacetCounter repo_counts;
  FacetCounter kind_counts;
  // Room for every entry up front: growing a list of tens of thousands
  // moves it and touches fresh pages again on each step.
  std::vector<Ranked> kept;
  kept.reserve(catalog.entries.size());
  std::deque<std::string> installed_texts;
  ThirdPartyTest third_party;
  const TextMatcher text(words);
  // A catalog that was never indexed gets each search text made afresh.
  const bool indexed = catalog.search_texts.size() == catalog.entries.size();
  SearchText made;
  for (std::size_t i = 0; i < catalog.entries.size(); ++i) {
    const CatalogEntry& entry = catalog.entries[i];
    const auto* origin = std::get_if<ReapackIndexOrigin>(&entry.origin);
    if (!origin) continue;
    // Both tests only drop entries; the text goes first, as it drops most.
    int text_precedence = 0;
    if (!words.empty()) {
      if (!indexed) made = search_text(entry);
      if (!text.matches(indexed ? catalog.search_texts[i] : made, text_precedence)) continue;
    }
    const Release* newest = catalog.newest_release_of(i, include_prereleases);
    if (!newest) continue;

    BrowseCandidate candidate{
        .entry = &entry, .repo = origin->name, .online = newest->version.text};
    set_installed_state(candidate, *newest, install, context, registry_versions, third_party(entry),
                        installed_texts);
    if (candidate.installed) ++page.installed;
    if (candidate.status == EntryStatus::update_available &&
        std::ranges::find(pins, entry.id) == pins.end()) {
      ++page.updates;
    }
    repo_counts.add(candidate.repo);
    kind_counts.add(component_kind_text(entry.kind));
    if (!browse_filter(query, candidate)) continue;
    const int precedence = words.empty() ? status_precedence(candidate.status) : text_precedence;
    kept.push_back(Ranked{std::move(candidate), precedence});
  }
  page.repos = repo_counts.facets();
  page.kinds = kind_counts.facets();
  page.total = kept.size();
  const std::uint64_t first = std::min<std::uint64_t>(query.offset, kept.size());
  const std::uint64_t end =
      first + std::min<std::uint64_t>(page_size(query.limit), kept.size() - first);
  page.rows = ordered_page(kept, first, end, pins);
  return page;
}

SearchText search_text(const CatalogEntry& entry) {
  const auto* origin = std::get_if<ReapackIndexOrigin>(&entry.origin);
  if (!origin) return {};
  SearchText search;
  append_lower(search.text, entry.name);
  search.name_size = search.text.size();
  for (const std::string_view part : {std::string_view(origin->name), text_of(entry.category),
                                      text_of(entry.description), own_name(entry.id)}) {
    search.text += ' ';
    append_lower(search.text, part);
  }
  return search;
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
