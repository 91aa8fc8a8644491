#include "catalog/refresh.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "catalog/browse.hpp"
#include "display.hpp"
#include "sources/reapack_entries.hpp"
#include "sources/reapack_index.hpp"
#include "sources/reapack_release.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace fs = std::filesystem;

const CatalogEntry* Catalog::find(std::string_view id) const {
  const auto found = first_by_id.find(id);
  return found == first_by_id.end() ? nullptr : &entries[found->second];
}

namespace {

constexpr std::uint32_t kNoRelease = UINT32_MAX;

std::uint32_t release_position(const CatalogEntry& entry, bool include_prereleases) {
  const Release* release = newest_release(entry, include_prereleases);
  return release ? static_cast<std::uint32_t>(release - entry.releases.data()) : kNoRelease;
}

// What every browser page would otherwise work out again for each entry.
void index_for_browsing(Catalog& catalog) {
  catalog.newest.clear();
  catalog.newest.reserve(catalog.entries.size());
  for (const CatalogEntry& entry : catalog.entries)
    catalog.newest.push_back({release_position(entry, false), release_position(entry, true)});
  catalog.browse.reset();
}

}  // namespace

void Catalog::index_entries() {
  first_by_id.clear();
  first_by_id.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) first_by_id.try_emplace(entries[i].id, i);
  index_for_browsing(*this);
}

const Release* Catalog::newest_release_of(std::size_t i, bool include_prereleases) const {
  const CatalogEntry& entry = entries[i];
  if (newest.size() != entries.size()) return newest_release(entry, include_prereleases);
  const std::uint32_t position = newest[i][include_prereleases ? 1 : 0];
  return position == kNoRelease ? nullptr : &entry.releases[position];
}

namespace {

// Positions in BUILTIN_SOURCES.
enum Builtin : std::size_t { kReaper, kReaperHashes, kReapack, kReaTeam, kPellwick };

// ---- the fetch pool ---------------------------------------------------------

// Runs on the fetch worker right after the fetch of specs[i], so reading a
// large body overlaps with the other fetches and the bodies are read side by side.
using OnFetched = std::function<void(std::size_t i, FetchResult&)>;

struct PoolRun {
  std::span<const SourceSpec> specs;
  const OnFetched* on_fetched = nullptr;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;  // guards `slots` and `failure`
  std::vector<std::optional<FetchResult>> slots;
  std::optional<std::string> failure;

  void stop(std::string why) {
    std::lock_guard lock(mutex);
    if (!failure) failure = std::move(why);
    next.store(specs.size());
  }
};

void fetch_worker(PoolRun& run, HttpClient& client, const fs::path& cache_dir, bool force,
                  bool offline) noexcept {
  try {
    for (std::size_t i = run.next.fetch_add(1); i < run.specs.size(); i = run.next.fetch_add(1)) {
      FetchResult result = fetch_source(client, run.specs[i], cache_dir, force, offline);
      if (*run.on_fetched) (*run.on_fetched)(i, result);
      std::lock_guard lock(run.mutex);
      run.slots[i] = std::move(result);
    }
  } catch (const std::exception& e) {
    run.stop(fmt::format("a fetch worker failed ({})", e.what()));
  } catch (...) {
    run.stop("a fetch worker failed");
  }
}

std::size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// Results in the order of `specs`, whatever order the fetches finish in.
Result<std::vector<FetchResult>> fetch_all(HttpClient& client, std::span<const SourceSpec> specs,
                                           const fs::path& cache_dir, bool force, bool offline,
                                           const OnFetched& on_fetched = {}) {
  PoolRun run;
  run.specs = specs;
  run.on_fetched = &on_fetched;
  run.slots.resize(specs.size());
  // Offline, only cached copies are read and the work is the parsing, so
  // there are no more workers than cores; online they mostly wait.
  const std::size_t count =
      std::min(specs.size(), offline ? std::min(kFetchWorkers, cores()) : kFetchWorkers);
  if (count <= 1) {
    fetch_worker(run, client, cache_dir, force, offline);
  } else {
    std::vector<std::jthread> workers;
    try {
      workers.reserve(count);
      for (std::size_t k = 0; k < count; ++k) {
        workers.emplace_back(fetch_worker, std::ref(run), std::ref(client), std::cref(cache_dir),
                             force, offline);
      }
    } catch (const std::exception& e) {
      run.stop(fmt::format("a fetch worker could not be started ({})", e.what()));
    }
  }  // every worker is joined here
  if (run.failure) {
    return fail(CoreError::other(fmt::format("the catalog could not be built: {}", *run.failure)));
  }
  std::vector<FetchResult> results;
  results.reserve(specs.size());
  for (auto& slot : run.slots) results.push_back(slot ? std::move(*slot) : not_loaded_result());
  return results;
}

// ---- reading bodies ---------------------------------------------------------

// Readers take well-formed UTF-8; a body is copied only when it is not.
std::string body_text(std::string body) {
  if (find_invalid_utf8(body) == std::string::npos) return body;
  return replace_invalid_utf8(body);
}

// An earlier error, such as the fetch error of a copy served from the
// cache, says more than the parser's and stays.
void mark_failed(SourceInfo& info, const CoreError& error) {
  info.ok = false;
  if (!info.error) info.error = error.message();
}

std::optional<ParsedIndex> read_index(FetchResult& fetched, SourceInfo* report) {
  if (!fetched.body) return std::nullopt;
  auto index = parse_reapack_index(CheckedUtf8Document{body_text(std::move(*fetched.body))});
  if (!index) {
    if (report) mark_failed(*report, index.error());
    return std::nullopt;
  }
  return std::move(*index);
}

// Entries in catalog order, with the position of each id's first entry.
// Entries come in with their shown names and requirements filled, the
// indexes' on the fetch workers, so the one thread that merges does little.
class EntryList {
 public:
  bool holds(std::string_view id) const { return index_.contains(id); }
  // Room for `more` entries, so a large repository's entries go in without
  // the list moving every entry again as it grows.
  void reserve_more(std::size_t more) {
    entries_.reserve(entries_.size() + more);
    index_.reserve(index_.size() + more);
  }
  void append(CatalogEntry entry) {
    index_.try_emplace(entry.id, entries_.size());
    entries_.push_back(std::move(entry));
  }
  void append_unless_held(CatalogEntry entry) {
    if (!holds(entry.id)) append(std::move(entry));
  }
  void finish(Catalog& catalog) {
    catalog.entries = std::move(entries_);
    catalog.first_by_id = std::move(index_);
    index_for_browsing(catalog);
  }

 private:
  std::vector<CatalogEntry> entries_;
  EntryIndex index_;
};

// ---- wave 1: the built-in sources -------------------------------------------

std::optional<CatalogEntry> reaper_entry(FetchResult& fetched, const Catalog& catalog) {
  if (!fetched.body) return std::nullopt;
  auto page = parse_reaper_download_page(body_text(std::move(*fetched.body)));
  if (!page) {
    mark_failed(fetched.info, page.error());
    return std::nullopt;
  }
  CatalogEntry entry = reaper_catalog_entry(*page, catalog.platform);
  for (Release& release : entry.releases) {
    for (ReleaseFile& file : release.files) {
      const std::size_t slash = file.url.rfind('/');
      const std::string_view name =
          slash == std::string::npos ? std::string_view(file.url)
                                     : std::string_view(file.url).substr(slash + 1);
      if (auto sum = published_hash_for(catalog.reaper_hashes, name)) file.sha256 = std::move(sum);
    }
  }
  return entry;
}

std::optional<CatalogEntry> reapack_entry(FetchResult& fetched, Platform platform) {
  if (!fetched.body) return std::nullopt;
  auto release = parse_github_release(body_text(std::move(*fetched.body)));
  if (!release) {
    mark_failed(fetched.info, release.error());
    return std::nullopt;
  }
  return reapack_catalog_entry(*release, platform);
}

std::vector<CatalogEntry> reateam_extensions(FetchResult& fetched, Platform platform) {
  std::optional<ParsedIndex> index = read_index(fetched, &fetched.info);
  if (!index) return {};
  const std::vector<std::string> essential(ESSENTIAL_COMPONENT_IDS.begin(),
                                           ESSENTIAL_COMPONENT_IDS.end());
  std::vector<CatalogEntry> extensions;
  for (CatalogEntry& entry : index_to_catalog_entries(std::move(*index), fetched.info.url,
                                                      platform, false, essential)) {
    if (entry.kind == ComponentKind::Extension) extensions.push_back(std::move(entry));
  }
  return extensions;
}

std::vector<CatalogEntry> maker_entries(FetchResult& fetched, Catalog& catalog) {
  std::optional<ParsedIndex> index = read_index(fetched, &fetched.info);
  if (!index) return {};
  catalog.maker_index_name = index->name;
  catalog.groups = index_package_groups(*index);
  return index_to_catalog_entries(std::move(*index), fetched.info.url, catalog.platform, true, {});
}

// REAPER and ReaPack lead; the essential extensions follow in their fixed
// order, then the other extensions; the maker's entries go in whatever ids
// they carry, since the maker's products are shown apart.
void merge_builtin(EntryList& list, std::optional<CatalogEntry> reaper,
                   std::optional<CatalogEntry> reapack, std::vector<CatalogEntry> extensions,
                   std::vector<CatalogEntry> maker) {
  if (reaper) list.append(fill_display_fields(std::move(*reaper)));
  if (reapack) list.append(fill_display_fields(std::move(*reapack)));
  EntryIndex first_extension;
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    first_extension.try_emplace(extensions[i].id, i);
  }
  std::vector<bool> taken(extensions.size(), false);
  for (std::string_view id : ESSENTIAL_COMPONENT_IDS) {
    const auto found = first_extension.find(id);
    if (found == first_extension.end()) continue;
    taken[found->second] = true;
    list.append_unless_held(fill_display_fields(std::move(extensions[found->second])));
  }
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    if (!taken[i]) list.append_unless_held(fill_display_fields(std::move(extensions[i])));
  }
  for (CatalogEntry& entry : maker) list.append(fill_display_fields(std::move(entry)));
}

Status builtin_wave(Catalog& catalog, EntryList& list, HttpClient& client, const fs::path& cache_dir,
                    bool force, bool offline) {
  // The two indexes are read on their fetch workers; the maker's sets only
  // the catalog's maker fields, which nothing else touches meanwhile.
  std::vector<CatalogEntry> extensions;
  std::vector<CatalogEntry> maker;
  auto fetched = fetch_all(client, BUILTIN_SOURCES, cache_dir, force, offline,
                           [&](std::size_t i, FetchResult& result) {
                             if (i == kReaTeam) extensions = reateam_extensions(result, catalog.platform);
                             if (i == kPellwick) maker = maker_entries(result, catalog);
                           });
  if (!fetched) return fail(std::move(fetched.error()));
  std::vector<FetchResult>& results = *fetched;

  // The checksum page never fails: a page without sums gives none.
  if (results[kReaperHashes].body) {
    catalog.reaper_hashes =
        parse_reaper_hashes_page(body_text(std::move(*results[kReaperHashes].body)));
  }
  std::optional<CatalogEntry> reaper = reaper_entry(results[kReaper], catalog);
  std::optional<CatalogEntry> reapack = reapack_entry(results[kReapack], catalog.platform);
  merge_builtin(list, std::move(reaper), std::move(reapack), std::move(extensions),
                std::move(maker));
  for (FetchResult& result : results) catalog.sources.push_back(std::move(result.info));
  return {};
}

// ---- wave 2: the repository list --------------------------------------------

std::vector<const RepoRow*> listed_repositories(std::span<const RepoRow> repositories) {
  const std::unordered_set<std::string> builtin_keys = {
      repo_url_key(BUILTIN_SOURCES[kReaTeam].url), repo_url_key(BUILTIN_SOURCES[kPellwick].url)};
  std::vector<const RepoRow*> selected;
  for (const RepoRow& row : repositories) {
    if (row.enabled && row.origin != RepoOrigin::builtin &&
        !builtin_keys.contains(repo_url_key(row.url))) {
      selected.push_back(&row);
    }
  }
  return selected;
}

// Packages are named after the repository as the list names it, whatever
// the index calls itself.
std::vector<CatalogEntry> repository_entries(ParsedIndex index, std::string_view name,
                                             std::string_view url, Platform platform) {
  index.name = std::string(name);
  return index_to_catalog_entries(std::move(index), url, platform, false, {});
}

// The entries of categories [first, last) of a listed repository's index,
// with their shown names filled.
std::vector<CatalogEntry> repository_part(const ParsedIndex& index, std::size_t first,
                                          std::size_t last, const RepoRow& row,
                                          Platform platform) {
  std::vector<CatalogEntry> entries = category_entries(index, first, last, row.url, platform, false, {});
  // ReaPack's own index offers ReaPack itself: it is the one ReaPack
  // entry, never a second row of another name and status.
  const bool reapack_index = repo_url_key(row.url) == repo_url_key(kReapackIndexUrl);
  const std::string reapack_package_id = fmt::format("ext:{}", kReapackPackage);
  for (CatalogEntry& entry : entries) {
    if (reapack_index && entry.id == reapack_package_id) entry.id = kReapackComponentId;
    entry = fill_display_fields(std::move(entry));
  }
  return entries;
}

// An index with fewer sources is converted on its worker alone; a larger
// one (ReaTeam's scripts list about 11,000) in two parts of about equal
// sources, the second on a thread of its own, since the slowest index sets
// when its wave ends.
constexpr std::size_t kSourcesToSplit = 4000;

// The first category of the second part, or 0 when the index is converted whole.
std::size_t split_category(const ParsedIndex& index) {
  std::vector<std::size_t> sources;
  sources.reserve(index.categories.size());
  std::size_t total = 0;
  for (const IndexCategory& category : index.categories) {
    for (const IndexPackage& package : category.packages) {
      for (const IndexVersion& version : package.versions) total += version.sources.size();
    }
    sources.push_back(total);
  }
  if (total < kSourcesToSplit) return 0;
  const auto half = std::ranges::lower_bound(sources, total / 2);
  const std::size_t split = static_cast<std::size_t>(half - sources.begin()) + 1;
  return split < index.categories.size() ? split : 0;
}

// A listed repository's entries as they go in, read on the fetch worker.
std::optional<std::vector<CatalogEntry>> repository_read(FetchResult& fetched, const RepoRow& row,
                                                         Platform platform) {
  std::optional<ParsedIndex> index = read_index(fetched, &fetched.info);
  if (!index) return std::nullopt;
  index->name = row.name;
  const std::size_t count = index->categories.size();
  const std::size_t split = split_category(*index);
  std::future<std::vector<CatalogEntry>> second;
  if (split != 0) {
    try {
      second = std::async(std::launch::async, [&] {
        return repository_part(*index, split, count, row, platform);
      });
    } catch (const std::system_error&) {
      // No thread to be had: the worker converts the whole index.
    }
  }
  std::vector<CatalogEntry> entries =
      repository_part(*index, 0, second.valid() ? split : count, row, platform);
  if (second.valid()) {
    std::vector<CatalogEntry> rest = second.get();
    entries.reserve(entries.size() + rest.size());
    std::ranges::move(rest, std::back_inserter(entries));
  }
  return entries;
}

Status repository_wave(Catalog& catalog, EntryList& list, HttpClient& client,
                       const fs::path& cache_dir, bool force, bool offline,
                       std::span<const RepoRow> repositories) {
  const std::vector<const RepoRow*> rows = listed_repositories(repositories);
  std::vector<SourceSpec> specs;
  specs.reserve(rows.size());
  for (const RepoRow* row : rows) specs.push_back({row->id, row->name, row->url, "xml"});

  std::vector<std::optional<std::vector<CatalogEntry>>> read(rows.size());
  auto fetched = fetch_all(client, specs, cache_dir, force, offline,
                           [&](std::size_t i, FetchResult& result) {
                             read[i] = repository_read(result, *rows[i], catalog.platform);
                           });
  if (!fetched) return fail(std::move(fetched.error()));
  std::size_t count = 0;
  for (const auto& entries : read) count += entries ? entries->size() : 0;
  list.reserve_more(count);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (read[i]) {
      for (CatalogEntry& entry : *read[i]) list.append_unless_held(std::move(entry));
    }
    catalog.sources.push_back(std::move((*fetched)[i].info));
  }
  return {};
}

// ---- wave 3: the recommended community scripts ------------------------------

// A repository the user already lists is read whole by the second wave, or
// was switched off on purpose; either way it is not fetched again here.
std::vector<std::size_t> unlisted_extras(std::span<const RepoRow> repositories) {
  std::unordered_set<std::string> listed;
  listed.reserve(repositories.size());
  for (const RepoRow& row : repositories) listed.insert(repo_url_key(row.url));
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < EXTRA_SCRIPT_REPOSITORIES.size(); ++i) {
    if (!listed.contains(repo_url_key(EXTRA_SCRIPT_REPOSITORIES[i].url))) positions.push_back(i);
  }
  return positions;
}

// The recommended scripts of an extra repository as they go in, read on
// the fetch worker. Only a few are wanted from here; a broken index simply
// gives none.
std::vector<CatalogEntry> recommended_read(FetchResult& fetched, const SourceSpec& spec,
                                           Platform platform) {
  std::optional<ParsedIndex> index = read_index(fetched, nullptr);
  if (!index) return {};
  std::vector<CatalogEntry> recommended;
  for (CatalogEntry& entry :
       repository_entries(std::move(*index), spec.name, spec.url, platform)) {
    if (is_recommended_package(entry.id)) {
      recommended.push_back(fill_display_fields(std::move(entry)));
    }
  }
  return recommended;
}

Status extras_wave(Catalog& catalog, EntryList& list, HttpClient& client, const fs::path& cache_dir,
                   bool force, bool offline, std::span<const RepoRow> repositories) {
  const std::vector<std::size_t> positions = unlisted_extras(repositories);
  std::vector<std::string> ids;
  for (std::size_t position : positions) ids.push_back(fmt::format("extra-{}", position));
  std::vector<SourceSpec> specs;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const ExtraScriptRepository& extra = EXTRA_SCRIPT_REPOSITORIES[positions[i]];
    specs.push_back({ids[i], extra.name, extra.url, "xml"});
  }

  std::vector<std::vector<CatalogEntry>> read(positions.size());
  auto fetched = fetch_all(client, specs, cache_dir, force, offline,
                           [&](std::size_t i, FetchResult& result) {
                             read[i] = recommended_read(result, specs[i], catalog.platform);
                           });
  if (!fetched) return fail(std::move(fetched.error()));
  for (std::vector<CatalogEntry>& entries : read) {
    for (CatalogEntry& entry : entries) list.append_unless_held(std::move(entry));
  }
  return {};
}

}  // namespace

Result<Catalog> refresh_catalog(HttpClient& client, Platform platform, const fs::path& cache_dir,
                                bool force, bool offline, std::span<const RepoRow> repositories) {
  Catalog catalog;
  catalog.platform = platform;
  EntryList list;
  if (auto done = builtin_wave(catalog, list, client, cache_dir, force, offline); !done) {
    return fail(std::move(done.error()));
  }
  if (auto done = repository_wave(catalog, list, client, cache_dir, force, offline, repositories);
      !done) {
    return fail(std::move(done.error()));
  }
  if (auto done = extras_wave(catalog, list, client, cache_dir, force, offline, repositories);
      !done) {
    return fail(std::move(done.error()));
  }
  list.finish(catalog);
  return catalog;
}

}  // namespace orvn
