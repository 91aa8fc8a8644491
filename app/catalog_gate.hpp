// How a command obtains the catalog: the gate decides whether the snapshot
// may be used, builds a new one when it may not (one build at a time, the
// first from the disk cache alone when that is enough), then runs the
// command's work with its own reference to the snapshot.
#pragma once

#include <expected>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "api_error.hpp"
#include "guarded.hpp"
#include "shared.hpp"

namespace orvn::app {

using Snapshot = std::shared_ptr<const Catalog>;

inline constexpr std::string_view kCatalogGaveUp =
    "the package catalog is being rebuilt, please try again";

// The build itself: a cache-only attempt when asked for and not offline,
// else a network build whose fetches are told to the pages as boot_progress
// lines. An error of the refresh is the build's abnormal end.
Result<BuiltCatalog> build_catalog_task(const HttpTestOptions& http_test,
                                        const CatalogBuildRequest& request);

// A change of the repository list: the next gate call rebuilds.
void invalidate_catalog(Shared& st);

// The effective repository list of the stores as they are now.
Result<std::vector<RepoRow>> current_repo_list();
// Invalidates the catalog when the repository list is no longer `before`.
void invalidate_catalog_if_changed(Shared& st, const Result<std::vector<RepoRow>>& before);

// Runs `change` and invalidates the catalog when the repository list
// differs after it. The installations' reapack.ini remotes are part of that
// list, so adding, moving or removing an installation, or a plan that edits
// a reapack.ini, can change it without touching repos.json.
template <class Change>
auto invalidating_on_repo_change(Shared& st, Change&& change) {
  const auto before = current_repo_list();
  auto result = change();
  invalidate_catalog_if_changed(st, before);
  return result;
}

// What a command asks of the catalog it works on.
struct GateOptions {
  // Rebuilt, whatever the snapshot is.
  bool force = false;
  // A snapshot that the disk cache alone made does not do: the catalog is
  // rebuilt, and that rebuild never tries the cache alone.
  bool from_network = false;
};

// The snapshot after a rebuild where one is due; the error is the build's
// abnormal end, or the give-up answer after three passes without a snapshot.
std::expected<Snapshot, ApiError> obtain_catalog(Shared& st, const GateOptions& options);

// `work(const Catalog&)` runs once on the caller's thread (each command has
// its own), holding a reference that a newer snapshot does not take away.
template <class Work>
auto catalog_gate(Shared& st, const GateOptions& options, Work&& work)
    -> typename ApiResult<std::invoke_result_t<Work&, const Catalog&>>::type {
  auto snapshot = obtain_catalog(st, options);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return run_task([&] { return work(std::as_const(**snapshot)); });
}

}  // namespace orvn::app
