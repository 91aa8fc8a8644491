/*
 * Decides whether the current catalog snapshot will do, rebuilds it when it will not, and
 * publishes the result in the shared state. rebuild_if_stale looks at the state, waits for
 * build_lock, looks again, and builds with state_lock released. Where both locks are held,
 * build_lock is taken first. A difference between sources_gen and built_gen means the repository
 * list has been invalidated since the build began, while rebuild_seq and forced_seq let forced
 * callers share one build.
 */
#include "catalog_gate.hpp"

#include <algorithm>
#include <utility>

#include "app_handle_cell.hpp"
#include "catalog/boot_log.hpp"
#include "manager/folders.hpp"
#include "manager/settings.hpp"

namespace orvn::app {

namespace {

constexpr int kGatePasses = 3;

// The five built-in sources come first in every catalog; the extra and
// user repositories do not decide whether the cached catalog is kept.
bool builtin_sources_served(const Catalog& catalog) {
  // The minimum keeps the range inside a shorter source list; a catalog without sources passes.
  const std::size_t n = std::min(catalog.sources.size(), BUILTIN_SOURCES.size());
  return std::all_of(catalog.sources.begin(), catalog.sources.begin() + n,
                     [](const SourceInfo& s) { return s.ok; });
}

bool stale(const SharedState& s, const GateOptions& options) {
  return options.force || !s.catalog_snapshot || s.sources_gen != s.built_gen ||
         (options.from_network && s.built_from_cache_only);
}

// The second look, once the build lock is held: a forced caller takes the
// result of a forced rebuild that started after its first look.
bool still_stale(const SharedState& s, const GateOptions& options, std::uint64_t seen) {
  if (!s.catalog_snapshot || s.sources_gen != s.built_gen) return true;
  // If two forced callers both saw rebuild_seq 4, the first to build sets forced_seq to 5, and the
  // second finds 5 above 4 and does not build again. A forced build numbered 4 had already started
  // at that look, so it does not count.
  if (options.force) return s.forced_seq <= seen;
  return options.from_network && s.built_from_cache_only;
}

std::expected<void, ApiError> rebuild_if_stale(Shared& st, const GateOptions& options) {
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(st.state_lock);
    if (!stale(st.state, options)) return {};
    seen = st.state.rebuild_seq;
  }
  // Waiting happens without state_lock, so other commands can read the snapshot during a build.
  std::lock_guard build(st.build_lock);
  CatalogBuildRequest request{.force = options.force};
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(st.state_lock);
    SharedState& s = st.state;
    if (!still_stale(s, options, seen)) return {};
    ++s.rebuild_seq;
    if (options.force) s.forced_seq = s.rebuild_seq;
    // The cache alone is tried only while no snapshot exists and nothing was invalidated; an
    // invalidation before the first build makes the generations differ and rules it out.
    request.cache_only = !options.force && !options.from_network && !s.catalog_snapshot &&
                         s.sources_gen == s.built_gen;
    // Taken before the repositories are read. If the list is invalidated during the build, moving
    // 7 to 8, built_gen becomes 7 and the next look rebuilds. Reading the number at the end would
    // mark an old list as current.
    generation = s.sources_gen;
  }
  const std::filesystem::path data_dir = manager_data_dir();
  const Settings settings = load_settings(data_dir);
  request.proxy = settings.proxy;
  request.approved_hosts = st.approved_hosts();
  request.offline = settings.offline;
  auto repositories = load_repos(data_dir);
  if (!repositories) return std::unexpected(to_api_error(repositories.error()));
  request.repositories = std::move(*repositories);
  auto built = run_task([&] { return st.build_catalog(request); });
  if (!built) return std::unexpected(std::move(built.error()));
  // An error of the build itself keeps only its message and gets code Other, whereas a failure
  // reported by run_task is passed on as it is.
  if (!*built) return std::unexpected(display_error_to_api_error(built->error().message()));
  Snapshot replaced = std::make_shared<const Catalog>(std::move((*built)->catalog));
  {
    std::lock_guard lock(st.state_lock);
    std::swap(st.state.catalog_snapshot, replaced);
    st.state.built_from_cache_only = (*built)->from_cache;
    st.state.built_gen = generation;
  }
  // The old catalog, if this was its last holder, is freed here, outside the lock.
  return {};
}

}  // namespace

Result<BuiltCatalog> build_catalog_task(const HttpTestOptions& http_test,
                                        const CatalogBuildRequest& request) {
  const std::filesystem::path cache_dir = app_cache_dir();
  if (request.cache_only && !request.offline) {
    AgentClient client(
        with_test_options(api_agent(request.proxy, request.approved_hosts), http_test));
    auto cached = refresh_catalog(client, build_platform(), cache_dir, false, true,
                                  request.repositories);
    if (!cached) return fail(std::move(cached.error()));
    // If a built-in source was not served from the cache, this catalog is dropped and the full
    // build below runs. The true marks the result as cache-made, so a from_network caller will
    // replace it.
    if (builtin_sources_served(*cached)) return BuiltCatalog{std::move(*cached), true};
  }
  AgentClient transport(
      with_test_options(api_agent(request.proxy, request.approved_hosts), http_test));
  BootLogClient client(transport, emit_boot_progress);
  auto built = refresh_catalog(client, build_platform(), cache_dir, request.force,
                               request.offline, request.repositories);
  if (!built) return fail(std::move(built.error()));
  return BuiltCatalog{std::move(*built), false};
}

void invalidate_catalog(Shared& st) {
  std::lock_guard lock(st.state_lock);
  // The old snapshot stays in place for those holding it; only the next gate call sees the
  // mismatch.
  ++st.state.sources_gen;
}

Result<std::vector<RepoRow>> current_repo_list() { return load_repos(manager_data_dir()); }

// A list that could not be read, before or after, may have changed.
void invalidate_catalog_if_changed(Shared& st, const Result<std::vector<RepoRow>>& before) {
  const auto after = current_repo_list();
  if (!before || !after || *after != *before) invalidate_catalog(st);
}

std::expected<Snapshot, ApiError> obtain_catalog(Shared& st, const GateOptions& options) {
  for (int pass = 0; pass < kGatePasses; ++pass) {
    if (auto rebuilt = rebuild_if_stale(st, options); !rebuilt) {
      return std::unexpected(std::move(rebuilt.error()));
    }
    std::lock_guard lock(st.state_lock);
    // The lock is taken anew, so this may be a newer snapshot than the one this pass built.
    // Another pass runs only when none is there.
    if (st.state.catalog_snapshot) return st.state.catalog_snapshot;
  }
  return std::unexpected(ApiError{ApiCode::Other, std::string(kCatalogGaveUp)});
}

}  // namespace orvn::app
