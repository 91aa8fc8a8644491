#include "catalog/browse.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <numeric>
#include <variant>

#include "catalog/installed.hpp"
#include "catalog/rows.hpp"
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

// Appends the package's search text and the blank after it; answers the
// lower-cased name's bytes.
std::size_t append_search_text(std::string& out, const CatalogEntry& entry,
                               const ReapackIndexOrigin& origin) {
  const std::size_t at = out.size();
  append_lower(out, entry.name);
  const std::size_t name_size = out.size() - at;
  for (const std::string_view part : {std::string_view(origin.name), text_of(entry.category),
                                      text_of(entry.description), own_name(entry.id)}) {
    out += ' ';
    append_lower(out, part);
  }
  out += ' ';
  return name_size;
}

// Looks for one word by the bytes of it that are rarest in the packages'
// text, and compares the whole word only where they stand. A rare byte is
// found by memchr, which skips text fastest; where even the rarest byte is
// common, the two rarest are looked for sixteen places at a time, so a
// common byte costs no call per place. Nothing is set up per call, so it
// suits the short texts of one package each as well as all packages' text.
class WordFinder {
 public:
  WordFinder(std::string_view word, const std::array<std::uint32_t, 256>& byte_counts)
      : word_(word) {
    const auto count = [&](std::size_t i) {
      return byte_counts[static_cast<unsigned char>(word[i])];
    };
    std::size_t rarest = 0;
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (count(i) < count(rarest)) rarest = i;
    }
    std::size_t second = rarest == 0 ? word.size() - 1 : 0;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (i != rarest && count(i) < count(second)) second = i;
    }
    rarest_ = rarest;
    first_ = std::min(rarest, second);
    last_ = std::max(rarest, second);
    std::uint64_t sampled = 0;
    for (const std::uint32_t n : byte_counts) sampled += n;
    by_rarest_ = count(rarest) * kRareShare < sampled;
  }

  // The first place in `text` where the word starts, or nullptr.
  const char* find(std::string_view text) const {
    if (text.size() < word_.size()) return nullptr;
    return by_rarest_ ? find_by_rarest(text) : find_by_pairs(text);
  }

  std::size_t size() const { return word_.size(); }

 private:
  static constexpr std::size_t kBlock = 16;
  using Block = unsigned char __attribute__((vector_size(kBlock)));
  static_assert(std::endian::native == std::endian::little, "lanes are read from the low end");
  // A byte rarer than one in this many bytes is left to memchr.
  static constexpr std::uint64_t kRareShare = 256;

  const char* find_by_rarest(std::string_view text) const {
    const char* data = text.data();
    // The rare byte's places: from where a word at 0 has it to where a word
    // ending the text has it.
    std::size_t from = rarest_;
    const std::size_t end = text.size() - word_.size() + rarest_ + 1;
    while (from < end) {
      const auto* hit =
          static_cast<const char*>(std::memchr(data + from, word_[rarest_], end - from));
      if (!hit) return nullptr;
      const char* start = hit - rarest_;
      if (std::memcmp(start, word_.data(), word_.size()) == 0) return start;
      from = static_cast<std::size_t>(hit - data) + 1;
    }
    return nullptr;
  }

  const char* find_by_pairs(std::string_view text) const {
    const char* data = text.data();
    const std::size_t starts = text.size() - word_.size() + 1;
    const Block first = block_of(word_[first_]);
    const Block last = block_of(word_[last_]);
    std::size_t at = 0;
    for (; at + kBlock <= starts; at += kBlock) {
      const Block hits = (load(data + at + first_) == first) & (load(data + at + last_) == last);
      std::uint64_t halves[2];
      std::memcpy(halves, &hits, sizeof halves);
      for (std::size_t half = 0; half < 2; ++half) {
        // A lane that holds both bytes is all ones; lanes count from the low end.
        for (std::uint64_t lanes = halves[half]; lanes != 0;) {
          const int lane = std::countr_zero(lanes) / 8;
          const char* start = data + at + half * 8 + static_cast<std::size_t>(lane);
          if (std::memcmp(start, word_.data(), word_.size()) == 0) return start;
          lanes &= ~(std::uint64_t{0xFF} << (lane * 8));
        }
      }
    }
    for (; at < starts; ++at) {
      if (std::memcmp(data + at, word_.data(), word_.size()) == 0) return data + at;
    }
    return nullptr;
  }

  static Block block_of(char c) { return Block{} + static_cast<unsigned char>(c); }
  static Block load(const char* at) {
    Block block;
    std::memcpy(&block, at, sizeof block);
    return block;
  }

  std::string_view word_;
  std::size_t rarest_ = 0;  // the rarest byte's place in the word
  std::size_t first_ = 0;   // the two rarest bytes' places, first_ <= last_
  std::size_t last_ = 0;
  bool by_rarest_ = false;
};

// Calls `visit(place, precedence)` for each package holding every word, in
// place order; `precedence` is the rank the first word gives: 0 where the
// name starts with it, 1 where the name holds it, else 2. The first word is
// looked for through all packages' text at once, so a package without it
// costs nothing of its own.
template <class Visit>
void for_each_match(const BrowseIndex& index, std::span<const std::string_view> words,
                    Visit&& visit) {
  std::vector<WordFinder> finders;
  finders.reserve(words.size());
  for (const std::string_view word : words) finders.emplace_back(word, index.byte_counts);
  const WordFinder& first = finders.front();
  const std::span<const WordFinder> others = std::span(finders).subspan(1);
  const std::string_view text = index.text;
  auto next = index.text_start.begin();
  std::size_t from = 0;
  while (const char* hit = first.find(text.substr(from))) {
    const auto at = static_cast<std::uint32_t>(hit - text.data());
    next = std::upper_bound(next, index.text_start.end(), at);
    const auto place = static_cast<std::uint32_t>(next - index.text_start.begin() - 1);
    const std::uint32_t begin = index.text_start[place];
    from = *next;
    const std::string_view own = text.substr(begin, from - begin);
    if (!std::ranges::all_of(others, [&](const WordFinder& word) { return word.find(own); }))
      continue;
    const std::uint32_t offset = at - begin;
    visit(place, offset == 0 ? 0 : (offset + first.size() <= index.name_size[place] ? 1 : 2));
  }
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

bool status_passes(std::string_view filter, EntryStatus status) {
  if (filter == "updates") return status == EntryStatus::update_available;
  if (filter == "installed") return is_installed_status(status);
  if (filter == "not_installed") return status == EntryStatus::not_installed;
  return true;
}

std::uint64_t page_size(std::uint64_t limit) {
  if (limit == 0) return kBrowseDefaultLimit;
  return std::min(limit, kBrowseMaxLimit);
}

// What the installation has of one package; a package without one is not
// installed.
struct Held {
  std::uint32_t place = 0;
  EntryStatus status = EntryStatus::not_installed;
  std::optional<std::string_view> installed;  // absent when of no known version
};

const Held* held_at(std::span<const Held> held, std::uint32_t place) {
  const auto found = std::ranges::lower_bound(held, place, {}, &Held::place);
  return found != held.end() && found->place == place ? &*found : nullptr;
}

// The packages of other repositories that ReaPack's registry records, with
// the version text as it stores it, in place order. Where the registry
// repeats a key its first entry in id order counts. The packages are read in
// place order, which is about the order the catalog's memory was filled in:
// reading them as the registry lists them would wait for memory at each one.
std::vector<Held> registered_packages(const Catalog& catalog, const BrowseIndex& index,
                                      const InstalledContext& context, bool include_prereleases) {
  struct Candidate {
    std::uint32_t place;
    const RegistryKey* key;
    const std::string* version;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(context.by_key.size());
  const auto& keys = index.by_registry_key;
  for (const auto& [key, at] : context.by_key) {
    const std::size_t hash = RegistryKeyHash{}(key);
    for (auto it = std::ranges::lower_bound(keys, hash, {}, &BrowseIndex::KeyedPlace::first);
         it != keys.end() && it->first == hash; ++it) {
      candidates.push_back(Candidate{it->second, &key, &context.entries[at].version});
    }
  }
  std::ranges::sort(candidates, {}, &Candidate::place);

  std::vector<Held> held;
  held.reserve(candidates.size());
  for (const Candidate& candidate : candidates) {
    const std::uint32_t i = index.entry[candidate.place];
    const auto view = registry_key_view_of_entry(catalog.entries[i]);
    const Release* newest = catalog.newest_release_of(i, include_prereleases);
    if (!view || *view != key_view(*candidate.key) || !newest) continue;
    held.push_back(Held{
        .place = candidate.place,
        .status = entry_status(InstalledInfo{.version = parse_version(*candidate.version)}, newest),
        .installed = *candidate.version});
  }
  return held;
}

constexpr std::size_t kKinds = static_cast<std::size_t>(ComponentKind::Other) + 1;

// One browse request: visits the packages that hold the words, in place
// order, counts them, and keeps the order keys of those passing the filters.
class PageBuilder {
 public:
  PageBuilder(const Catalog& catalog, const BrowseIndex& index, const Install& install,
              std::span<const std::string> pins, bool include_prereleases, const BrowseQuery& query,
              bool by_status)
      : catalog_(catalog),
        index_(index),
        install_(install),
        pins_(pins),
        include_prereleases_(include_prereleases),
        query_(query),
        by_status_(by_status),
        release_flag_(include_prereleases ? kBrowseAnyRelease : kBrowseStableRelease),
        context_(open_registry_and_state(install)),
        registered_(registered_packages(catalog, index, context_, include_prereleases)),
        repo_counts_(index.repo_names.size()) {
    if (!query.repo.empty()) {
      const auto found = std::ranges::lower_bound(index.repo_names, query.repo);
      repo_filter_ = found != index.repo_names.end() && *found == query.repo
                         ? static_cast<std::uint32_t>(found - index.repo_names.begin())
                         : kNoRepo;
    }
    for (std::size_t k = 0; k < kKinds; ++k) {
      kind_passes_[k] = query.kind.empty() ||
                        query.kind == component_kind_text(static_cast<ComponentKind>(k));
    }
    kept_.reserve(index.size());
  }

  void visit(std::uint32_t place, int text_precedence) {
    if (!(index_.flags[place] & release_flag_)) return;
    const Held held = held_of(place);
    if (held.installed) ++page_.installed;
    if (held.status == EntryStatus::update_available && !pinned(place)) ++page_.updates;
    ++repo_counts_[index_.repo[place]];
    ++kind_counts_[index_.kind[place]];
    if (!passes(place, held.status)) return;
    const int precedence = by_status_ ? status_precedence(held.status) : text_precedence;
    kept_.push_back(std::uint64_t{static_cast<std::uint32_t>(precedence)} << 32 |
                    index_.name_rank[place]);
  }

  BrowsePage finish() && {
    for (std::size_t r = 0; r < repo_counts_.size(); ++r) {
      if (repo_counts_[r]) page_.repos.push_back(BrowseFacet{index_.repo_names[r], repo_counts_[r]});
    }
    for (std::size_t k = 0; k < kKinds; ++k) {
      if (!kind_counts_[k]) continue;
      page_.kinds.push_back(BrowseFacet{
          std::string(component_kind_text(static_cast<ComponentKind>(k))), kind_counts_[k]});
    }
    std::ranges::sort(page_.kinds, {}, &BrowseFacet::key);
    page_.total = kept_.size();
    const std::uint64_t first = std::min<std::uint64_t>(query_.offset, kept_.size());
    const std::uint64_t end =
        first + std::min<std::uint64_t>(page_size(query_.limit), kept_.size() - first);
    // The keys differ in their name ranks, so the order is total: placing the
    // page's first package and sorting only the page gives what a full sort
    // would.
    const auto page_begin = kept_.begin() + static_cast<std::ptrdiff_t>(first);
    const auto page_end = kept_.begin() + static_cast<std::ptrdiff_t>(end);
    std::ranges::nth_element(kept_, page_begin);
    std::ranges::partial_sort(page_begin, page_end, kept_.end());
    page_.rows.reserve(end - first);
    for (auto key = page_begin; key != page_end; ++key)
      page_.rows.push_back(package_row(index_.by_name[static_cast<std::uint32_t>(*key)]));
    return std::move(page_);
  }

 private:
  static constexpr std::uint32_t kNoRepo = UINT32_MAX;

  const CatalogEntry& entry_at(std::uint32_t place) const {
    return catalog_.entries[index_.entry[place]];
  }

  bool pinned(std::uint32_t place) const {
    return std::ranges::find(pins_, entry_at(place).id) != pins_.end();
  }

  bool passes(std::uint32_t place, EntryStatus status) const {
    if (repo_filter_ && index_.repo[place] != *repo_filter_) return false;
    return kind_passes_[index_.kind[place]] && status_passes(query_.status, status);
  }

  // Other repositories' packages have ReaPack's word, read up front; the
  // rest get the full installed-state rules, kept for the page's rows.
  Held held_of(std::uint32_t place) {
    if (index_.flags[place] & kBrowseThirdParty) {
      while (next_registered_ < registered_.size() && registered_[next_registered_].place < place)
        ++next_registered_;
      if (next_registered_ < registered_.size() && registered_[next_registered_].place == place)
        return registered_[next_registered_];
      return Held{.place = place};
    }
    const std::uint32_t i = index_.entry[place];
    const Release* newest = catalog_.newest_release_of(i, include_prereleases_);
    const std::optional<InstalledInfo> info = installed_info(install_, catalog_.entries[i], context_);
    Held held{.place = place, .status = entry_status(info, newest)};
    if (info && info->version) held.installed = installed_texts_.emplace_back(info->version->text);
    return own_held_.emplace_back(held);
  }

  Held page_held(std::uint32_t place) const {
    const bool third_party = index_.flags[place] & kBrowseThirdParty;
    const Held* held = held_at(third_party ? registered_ : own_held_, place);
    return held ? *held : Held{.place = place};
  }

  PackageRow package_row(std::uint32_t place) const {
    const CatalogEntry& entry = entry_at(place);
    const Held held = page_held(place);
    std::optional<std::string> description;
    if (entry.description) {
      std::string collapsed = collapse_whitespace(*entry.description);
      if (!collapsed.empty()) description = std::move(collapsed);
    }
    return PackageRow{
        .id = entry.id,
        .name = entry.name,
        .repo = index_.repo_names[index_.repo[place]],
        .category = entry.category,
        .kind = entry.kind,
        .description = std::move(description),
        .online = catalog_.newest_release_of(index_.entry[place], include_prereleases_)->version.text,
        .installed = held.installed ? std::optional<std::string>(*held.installed) : std::nullopt,
        .status = held.status,
        .homepage = entry.homepage,
        .pinned = pinned(place),
        .pellwick = entry.pellwick};
  }

  const Catalog& catalog_;
  const BrowseIndex& index_;
  const Install& install_;
  std::span<const std::string> pins_;
  bool include_prereleases_;
  const BrowseQuery& query_;
  bool by_status_;
  std::uint8_t release_flag_;
  InstalledContext context_;
  std::vector<Held> registered_;
  std::size_t next_registered_ = 0;
  std::vector<Held> own_held_;
  std::deque<std::string> installed_texts_;
  std::optional<std::uint32_t> repo_filter_;
  std::array<bool, kKinds> kind_passes_{};
  std::vector<std::uint64_t> repo_counts_;
  std::array<std::uint64_t, kKinds> kind_counts_{};
  std::vector<std::uint64_t> kept_;
  BrowsePage page_;
};

// Every eighth package tells well enough which bytes are rare.
void count_bytes(BrowseIndex& index) {
  for (std::size_t place = 0; place < index.size(); place += 8) {
    for (std::uint32_t at = index.text_start[place]; at < index.text_start[place + 1]; ++at)
      ++index.byte_counts[static_cast<unsigned char>(index.text[at])];
  }
}

// `repos` holds each package's index name; an index's packages follow one
// another, so only where the name changes is it looked up.
void number_repos(BrowseIndex& index, std::span<const std::string_view> repos) {
  std::vector<std::string_view> names;
  for (const std::string_view repo : repos) {
    if (names.empty() || names.back() != repo) names.push_back(repo);
  }
  std::ranges::sort(names);
  const auto [last, end] = std::ranges::unique(names);
  names.erase(last, end);
  index.repo_names.assign(names.begin(), names.end());
  index.repo.reserve(repos.size());
  std::uint32_t number = 0;
  for (std::size_t place = 0; place < repos.size(); ++place) {
    if (place == 0 || repos[place] != repos[place - 1]) {
      number = static_cast<std::uint32_t>(std::ranges::lower_bound(names, repos[place]) -
                                          names.begin());
    }
    index.repo.push_back(number);
  }
}

// Orders the places by lower-cased name, ties in place order.
void rank_names(BrowseIndex& index) {
  const auto lower_name = [&](std::uint32_t place) {
    return std::string_view(index.text).substr(index.text_start[place], index.name_size[place]);
  };
  index.by_name.resize(index.size());
  std::iota(index.by_name.begin(), index.by_name.end(), 0u);
  std::ranges::sort(index.by_name, [&](std::uint32_t a, std::uint32_t b) {
    if (const auto order = lower_name(a) <=> lower_name(b); order != 0) return order < 0;
    return a < b;
  });
  index.name_rank.resize(index.size());
  for (std::uint32_t rank = 0; rank < index.size(); ++rank) index.name_rank[index.by_name[rank]] = rank;
}

}  // namespace

BrowsePage browse_catalog(const Catalog& catalog, const Install& install,
                          std::span<const std::string> pins, bool include_prereleases,
                          const BrowseQuery& query) {
  const BrowseIndex& index = catalog.browse.get(catalog);
  const std::string lower_text = search_lower(query.text);
  const std::vector<std::string_view> words = split_white_space(lower_text);

  PageBuilder builder(catalog, index, install, pins, include_prereleases, query, words.empty());
  if (words.empty()) {
    for (std::uint32_t place = 0; place < index.size(); ++place) builder.visit(place, 0);
  } else {
    for_each_match(index, words,
                   [&](std::uint32_t place, int precedence) { builder.visit(place, precedence); });
  }
  return std::move(builder).finish();
}

const BrowseIndex& BrowseIndexCell::get(const Catalog& catalog) const {
  std::call_once(cell_->made, [&] { cell_->index = browse_index(catalog); });
  return cell_->index;
}

BrowseIndex browse_index(const Catalog& catalog) {
  BrowseIndex index;
  ThirdPartyTest third_party;
  std::vector<std::string_view> repos;  // each package's index name
  for (std::size_t i = 0; i < catalog.entries.size(); ++i) {
    const CatalogEntry& entry = catalog.entries[i];
    const auto* origin = std::get_if<ReapackIndexOrigin>(&entry.origin);
    if (!origin) continue;
    const auto place = static_cast<std::uint32_t>(index.entry.size());
    index.entry.push_back(static_cast<std::uint32_t>(i));
    index.text_start.push_back(static_cast<std::uint32_t>(index.text.size()));
    index.name_size.push_back(
        static_cast<std::uint32_t>(append_search_text(index.text, entry, *origin)));
    repos.push_back(origin->name);
    index.kind.push_back(static_cast<std::uint8_t>(entry.kind));
    std::uint8_t flags = 0;
    if (catalog.newest_release_of(i, false)) flags |= kBrowseStableRelease;
    if (catalog.newest_release_of(i, true)) flags |= kBrowseAnyRelease;
    if (third_party(entry)) {
      flags |= kBrowseThirdParty;
      if (const auto key = registry_key_view_of_entry(entry))
        index.by_registry_key.emplace_back(RegistryKeyHash{}(*key), place);
    }
    index.flags.push_back(flags);
  }
  index.text_start.push_back(static_cast<std::uint32_t>(index.text.size()));
  std::ranges::sort(index.by_registry_key);
  count_bytes(index);
  number_repos(index, repos);
  rank_names(index);
  return index;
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
