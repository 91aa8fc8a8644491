/*
 * Supplies the body of a catalog source from the network or from a copy on disk, together with a
 * SourceInfo telling which it was and how it went. fetch_source makes the choice: offline it takes
 * the copy at any age, otherwise a fresh copy unless forced, then the network, and the old copy
 * again when the fetch fails. A copy is a data file plus a small meta file holding the time of the
 * fetch, and the time functions here both write that text and read it back. Disk trouble is not an
 * error to the caller; it just means no copy.
 */
#include "catalog/sources.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "display.hpp"
#include "manager/durable_write.hpp"
#include "manager/paths.hpp"
#include "manager/release_records.hpp"
#include "manager/store.hpp"
#include "repos.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

// Gives an empty view for a name that is not in the table. The static_assert below turns that into
// a failed build, so a renamed repository cannot leave a source without a URL.
constexpr std::string_view builtin_repository_url(std::string_view name) {
  for (const BuiltinRepository& repo : kBuiltinRepositories) {
    if (repo.name == name) return repo.url;
  }
  return {};
}

constexpr std::string_view kReaTeamExtensionsUrl = builtin_repository_url("ReaTeam Extensions");
constexpr std::string_view kPellwickUrl = builtin_repository_url("Pellwick ReaScripts");
static_assert(!kReaTeamExtensionsUrl.empty() && !kPellwickUrl.empty());

}  // namespace

// The id and kind also name the cache files: "reaper" with "html" is kept as reaper.html beside
// reaper.meta.json. Ids must therefore differ from one another, and changing one leaves its cached
// copy behind unread.
const std::array<SourceSpec, 5> BUILTIN_SOURCES = {{
    {"reaper", "REAPER", "https://www.reaper.fm/download.php", "html"},
    {"reaper-hashes", "REAPER hashes", "https://www.reaper.fm/download.php?hashes=1", "html"},
    {"reapack", "ReaPack", "https://api.github.com/repos/cfillion/reapack/releases/latest", "json"},
    {"reateam", "ReaTeam Extensions", kReaTeamExtensionsUrl, "xml"},
    {"pellwick", "Pellwick ReaScripts", kPellwickUrl, "xml"},
}};

const std::array<ExtraScriptRepository, 2> EXTRA_SCRIPT_REPOSITORIES = {{
    {kReaTeamScriptsRepoName, "https://github.com/ReaTeam/ReaScripts/raw/master/index.xml"},
    {kSouk21ScriptsRepoName, "https://github.com/Souk21/ReaScripts/raw/master/index.xml"},
}};

namespace {

fs::path sources_dir(const fs::path& cache_dir) { return cache_dir / "sources"; }

// Missing and unreadable files alike mean there is no cached copy.
std::optional<std::string> read_cached(const fs::path& file) {
  // Two layers are unwrapped: a failed read gives nothing here, while a missing file is a
  // successful read of an empty optional, passed on by the last line.
  auto read = read_file_if_present(file);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Without a readable time the copy cannot prove it is fresh, so it is fetched anew, but it can
// still be served offline or after a failed fetch.
std::optional<std::string> read_cached_time(const fs::path& meta_file) {
  const std::optional<std::string> text = read_cached(meta_file);
  if (!text) return std::nullopt;
  auto meta = json::from_text<CacheMeta>(*text);
  if (!meta) return std::nullopt;
  return std::move(meta->fetched_at);
}

// Only a whole 0-9 run, with one leading "+" and any leading zeros.
std::optional<std::int64_t> cache_time_number(std::string_view part) {
  // from_chars accepts no plus sign, so one is dropped here: "+07" reads as 7 and "++7" is
  // refused. It would accept a minus, but cache_time_parts splits on that character, so none
  // arrives.
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Refuses overflow, and also trailing characters: "12a" stops at the letter, short of the end.
  if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  return value;
}

// The loop runs one step past the last character to close the final part. Empty parts are kept, so
// a doubled separator puts an empty part in the list, which cache_time_number refuses. The views
// point into `text` and must not outlive it.
std::vector<std::string_view> cache_time_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-' || text[i] == ' ' || text[i] == 'T' || text[i] == ':') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// `ok` tells whether the source is in order, not whether there is a body: after a failed fetch the
// old body comes with `ok` false and the error.
FetchResult cached_result(const SourceSpec& spec, std::string body, bool ok,
                          std::optional<std::string> error, std::optional<std::string> fetched_at) {
  return {std::move(body), source_status(spec, ok, std::move(error), true, std::move(fetched_at))};
}

FetchResult missing_result(const SourceSpec& spec, std::string error) {
  return {std::nullopt, source_status(spec, false, std::move(error), false, std::nullopt)};
}

// The meta file goes second and only after the data file is in place, so a
// time on disk never vouches for a body older than it. The folder is made
// by the first write.
void store_fetched(const SourceSpec& spec, const fs::path& cache_dir, std::string_view body,
                   const std::string& fetched_at) {
  // If the body cannot be written, the old meta file is left alone, still paired with the old
  // body. If only the second write fails, the new body keeps an older time and is merely fetched
  // again sooner.
  if (!replace_file_atomically(source_data_path(cache_dir, spec), body, kCacheFileWrite)) return;
  const CacheMeta meta{fetched_at, std::string(spec.url)};
  (void)replace_file_atomically(source_meta_path(cache_dir, spec), json::to_compact(meta),
                                kCacheFileWrite);
}

}  // namespace

fs::path source_data_path(const fs::path& cache_dir, const SourceSpec& spec) {
  return sources_dir(cache_dir) / fmt::format("{}.{}", spec.id, spec.kind);
}

fs::path source_meta_path(const fs::path& cache_dir, const SourceSpec& spec) {
  return sources_dir(cache_dir) / fmt::format("{}.meta.json", spec.id);
}

// Reads "2024-01-02T03:04:05Z" and looser forms such as "2024-01-02 3:4:5" as UTC. Six parts are
// needed; a fraction in the seconds makes the whole text unreadable.
std::optional<std::chrono::sys_seconds> parse_cache_time(std::string_view text) {
  text = trim_unicode_white_space(text);
  while (text.ends_with('Z')) text.remove_suffix(1);
  const std::vector<std::string_view> parts = cache_time_parts(text);
  if (parts.size() < 6) return std::nullopt;
  std::int64_t n[6];
  for (std::size_t i = 0; i < 6; ++i) {
    const auto value = cache_time_number(parts[i]);
    if (!value) return std::nullopt;
    n[i] = *value;
  }
  // These limits come before the narrowing casts, so no value is cut short by them. The year,
  // hour, minute and second need no lower limit because no part can be negative.
  if (n[0] > 9999 || n[1] < 1 || n[1] > 12 || n[2] < 1 || n[2] > 31 || n[3] > 23 || n[4] > 59 ||
      n[5] > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(n[0])),
                                         std::chrono::month(static_cast<unsigned>(n[1])),
                                         std::chrono::day(static_cast<unsigned>(n[2]))};
  // Catches days that pass the check up to 31 but are not in the month, such as 31 April or 29
  // February outside a leap year.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(n[3]) + std::chrono::minutes(n[4]) +
         std::chrono::seconds(n[5]);
}

std::string format_cache_time(std::chrono::sys_seconds time) {
  // Rounding down rather than towards zero puts times before 1970 in the right day and keeps the
  // time of day from going negative.
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date{day};
  // Beyond four digits parse_cache_time could not read the year back, so the result is an empty
  // text instead.
  if (date.year() < std::chrono::year(0) || date.year() > std::chrono::year(9999)) return {};
  const std::chrono::hh_mm_ss clock{time - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

// Whole seconds are all the cache text can hold, so a time taken here survives being written and
// read back unchanged.
std::chrono::sys_seconds cache_time_now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// An age of exactly kCacheFreshFor still counts as fresh.
bool cache_is_fresh(std::chrono::sys_seconds fetched, std::chrono::system_clock::time_point now) {
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - fetched);
  return age <= kCacheFreshFor;
}

SourceInfo source_status(const SourceSpec& spec, bool ok, std::optional<std::string> error,
                         bool from_cache, std::optional<std::string> fetched_at) {
  // A readable time is rewritten in the one standard form, so "2024-01-02 3:4:5" becomes
  // "2024-01-02T03:04:05Z". A text that cannot be parsed is passed on as it stands.
  if (fetched_at) {
    if (const auto parsed = parse_cache_time(*fetched_at)) fetched_at = format_cache_time(*parsed);
  }
  // The values are matched to the members of SourceInfo by position, so their order here must
  // follow the order of that struct.
  return {std::string(spec.id), std::string(spec.name), std::string(spec.url),
          std::move(fetched_at),  ok,
          std::move(error),       from_cache};
}

FetchResult not_loaded_result() {
  return {std::nullopt, SourceInfo{.ok = false, .error = "not loaded", .fromCache = false}};
}

FetchResult fetch_source(HttpClient& client, const SourceSpec& spec, const fs::path& cache_dir,
                         bool force, bool offline) {
  // The cached copy is read only where it is served: a fetched body replaces it unread.
  const fs::path data_file = source_data_path(cache_dir, spec);
  // Read before the choice is made because every branch that serves the copy reports its time, the
  // one after a failed fetch included.
  std::optional<std::string> cached_time = read_cached_time(source_meta_path(cache_dir, spec));

  // Neither age nor `force` matters offline: any copy is served and counts as ok.
  if (offline) {
    std::optional<std::string> cached = read_cached(data_file);
    if (!cached) return missing_result(spec, "no cached copy");
    return cached_result(spec, std::move(*cached), true, std::nullopt, std::move(cached_time));
  }
  if (!force && cached_time) {
    const auto fetched = parse_cache_time(*cached_time);
    if (fetched && cache_is_fresh(*fetched, std::chrono::system_clock::now())) {
      // A fresh time whose data file is gone or unreadable is no use, so control falls through to
      // the network.
      if (std::optional<std::string> cached = read_cached(data_file)) {
        return cached_result(spec, std::move(*cached), true, std::nullopt, std::move(cached_time));
      }
    }
  }

  Result<std::string> body = client.http_get(spec.url, kSourceBodyLimit);
  if (!body) {
    // An old copy is better than none, but it is marked not ok and carries the fetch error and its
    // own old time.
    std::string error = body.error().message();
    std::optional<std::string> cached = read_cached(data_file);
    if (!cached) return missing_result(spec, std::move(error));
    return cached_result(spec, std::move(*cached), false, std::move(error), std::move(cached_time));
  }
  std::string fetched_at = format_cache_time(cache_time_now());
  // The body is written out before it is moved into the result below. A failed write changes
  // nothing for the caller, who still gets the fetched body as ok.
  store_fetched(spec, cache_dir, *body, fetched_at);
  return {std::move(*body), source_status(spec, true, std::nullopt, false, std::move(fetched_at))};
}

}  // namespace orvn
