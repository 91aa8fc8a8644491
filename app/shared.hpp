// The application state that the commands share ("st"): the busy slot, the
// computed plans, the catalog snapshot with the counters that decide when it
// is rebuilt, the lock that lets one catalog build run at a time, and the
// download hosts the user approved.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/refresh.hpp"
#include "manager/error.hpp"
#include "manager/install.hpp"
#include "net/approved_hosts.hpp"
#include "net/http.hpp"
#include "plan/plan.hpp"
#include "repos.hpp"
#include "update/build_list.hpp"

namespace orvn::app {

// A computed plan waiting for its approval and apply, with the installation
// it was made for (for a new installation, the record it will get).
struct PlanEntry {
  Plan plan;
  Install install;
  bool new_install = false;
};

// Guarded by Shared::state_lock; all empty or zero at start.
struct SharedState {
  // The installation on which an apply, undo, backup or restore runs.
  std::optional<std::string> running_operation;
  // Plan id ("p1", "p2", ...) -> plan.
  std::map<std::string, PlanEntry> plan_registry;
  // Replaced whole after each build, never changed in place and never emptied
  // again; each command keeps its own reference while a newer one is stored.
  std::shared_ptr<const Catalog> catalog_snapshot;
  std::uint64_t rebuild_seq = 0;  // rebuilds started
  std::uint64_t forced_seq = 0;   // rebuild_seq of the latest forced rebuild
  std::uint64_t sources_gen = 0;  // raised by every change of the repository list
  std::uint64_t built_gen = 0;    // sources_gen when the snapshot's build started
  std::uint64_t next_plan = 0;
  // The snapshot came from the cache-only first build.
  bool built_from_cache_only = false;
};

// What one catalog build is asked to do.
struct CatalogBuildRequest {
  std::string proxy;
  ApprovedHosts approved_hosts;
  std::vector<RepoRow> repositories;
  bool cache_only = false;
  bool offline = false;
  bool force = false;
};

struct BuiltCatalog {
  Catalog catalog;
  // Kept from the cache-only attempt.
  bool from_cache = false;
};

// An error, or an exception thrown out of it, ends the build abnormally.
using CatalogBuilder = std::function<Result<BuiltCatalog>(const CatalogBuildRequest&)>;

class Shared {
 public:
  // `http_test` is given only by the headless driver of the tests, so that
  // a test can serve files over TLS from 127.0.0.1 under an allowed host
  // name; the program itself leaves it empty. `build` replaces the catalog
  // build in tests; empty, the real build (build_catalog_task) runs.
  // `update` other than the built-in source likewise only for that driver.
  explicit Shared(HttpTestOptions http_test = {}, CatalogBuilder build = {},
                  UpdateSource update = builtin_update_source());
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Applied (with_test_options) to every HTTP agent the commands build.
  const HttpTestOptions& http_test() const { return http_test_; }
  // Where the program's own updates come from and who must sign them.
  const UpdateSource& update_source() const { return update_; }
  Result<BuiltCatalog> build_catalog(const CatalogBuildRequest& request) const {
    return build_(request);
  }

  // The download hosts the user approved, as every check and HTTPS agent
  // of a command uses them: those of repos.json at start, and every approval
  // since. Approvals are only ever added, so two made at once both stay.
  ApprovedHosts approved_hosts() const;
  void approve_hosts(const std::vector<std::string>& hosts);

  // Held only for short sections, never across a wait; when both locks are
  // taken, build_lock comes first.
  std::mutex state_lock;
  SharedState state;
  // Held by the catalog gate for a whole rebuild. Every command runs on a
  // thread of its own, so waiting here holds up no other command.
  std::mutex build_lock;

 private:
  const HttpTestOptions http_test_;
  const CatalogBuilder build_;
  const UpdateSource update_;
  mutable std::mutex approved_lock_;
  ApprovedHosts approved_;
};

}  // namespace orvn::app
