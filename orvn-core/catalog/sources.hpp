// The remote sources of the catalog and their on-disk cache: one fetch of
// one source, served from a fresh cached copy, from the network, or from an
// old copy when the network fails; never failing as a whole.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "manager/error.hpp"
#include "net/client.hpp"

namespace orvn {

// One source to fetch. The texts are borrowed for the duration of one fetch.
struct SourceSpec {
  std::string_view id;    // names the cache files and the source's state
  std::string_view name;  // shown with the source's state
  std::string_view url;
  std::string_view kind;  // "html", "json" or "xml": only the data file's extension
};

// The catalog relies on these by position (see refresh.cpp).
extern const std::array<SourceSpec, 5> BUILTIN_SOURCES;

struct ExtraScriptRepository {
  std::string_view name;
  std::string_view url;
};
// Their position is part of their cache file names ("extra-0").
extern const std::array<ExtraScriptRepository, 2> EXTRA_SCRIPT_REPOSITORIES;

// The state of one source as the pages see it.
struct SourceInfo {
  std::string id;
  std::string name;
  std::string url;
  std::optional<std::string> fetchedAt;
  // The body is current: freshly fetched, or from the cache while fresh or offline.
  bool ok = false;
  std::optional<std::string> error;
  bool fromCache = false;
  bool operator==(const SourceInfo&) const = default;
};

struct FetchResult {
  std::optional<std::string> body;
  SourceInfo info;
};

// A copy this old or younger is used without asking the network.
inline constexpr std::chrono::seconds kCacheFreshFor{21600};
// The largest body a source may have.
inline constexpr std::uint64_t kSourceBodyLimit = 536870912;

// Never fails: every outcome is a body or none, with a SourceInfo that says
// what happened. `offline` wins over `force`. Safe on several threads at
// once as long as each call has its own source id.
FetchResult fetch_source(HttpClient& client, const SourceSpec& spec,
                         const std::filesystem::path& cache_dir, bool force, bool offline);

// The two files of a source, inside the cache folder's `sources` folder.
std::filesystem::path source_data_path(const std::filesystem::path& cache_dir,
                                       const SourceSpec& spec);
std::filesystem::path source_meta_path(const std::filesystem::path& cache_dir,
                                       const SourceSpec& spec);

// Lenient on purpose: older builds and hand edits wrote other separators.
std::optional<std::chrono::sys_seconds> parse_cache_time(std::string_view text);
// "2025-03-07T14:05:09Z"; empty for a year outside 0 to 9999.
std::string format_cache_time(std::chrono::sys_seconds time);
// Now, in the whole seconds the cache keeps.
std::chrono::sys_seconds cache_time_now();
// Whole seconds of age, truncated; a copy from the future counts as fresh.
bool cache_is_fresh(std::chrono::sys_seconds fetched, std::chrono::system_clock::time_point now);

// A readable `fetched_at` comes out in the one canonical form; any other
// text is kept as it was, so the user sees what the file holds.
SourceInfo source_status(const SourceSpec& spec, bool ok, std::optional<std::string> error,
                         bool from_cache, std::optional<std::string> fetched_at);

// Stands in for a source whose fetch produced nothing.
FetchResult not_loaded_result();

}  // namespace orvn

namespace orvn::json {

template <>
struct Codec<SourceInfo> : StructCodec<SourceInfo, Codec<SourceInfo>> {
  static constexpr std::string_view expected = "struct SourceInfo";
  static constexpr auto fields =
      std::tuple{field("id", &SourceInfo::id),           field("name", &SourceInfo::name),
                 field("url", &SourceInfo::url),         field("fetchedAt", &SourceInfo::fetchedAt),
                 field("ok", &SourceInfo::ok),           field("error", &SourceInfo::error),
                 field("fromCache", &SourceInfo::fromCache)};
};

}  // namespace orvn::json
