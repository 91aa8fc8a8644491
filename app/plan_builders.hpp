// What the plan commands hand the planner: the requested component ids made
// ready, and for an existing installation its planner host (its rows, its
// ReaPack registry, its component state and its files, read for one call).
#pragma once

#include <expected>
#include <functional>
#include <future>
#include <span>
#include <string>
#include <vector>

#include "api_error.hpp"
#include "catalog/installed.hpp"
#include "catalog/refresh.hpp"
#include "manager/error.hpp"
#include "manager/file_stamp.hpp"
#include "manager/install.hpp"
#include "plan/plan.hpp"
#include "planner/context.hpp"
#include "planner/install_host.hpp"

namespace orvn::app {

using Ids = std::vector<std::string>;

// "pw:*" replaced by every entry of the maker's repository, in catalog
// order; then an id equal to the one just before it dropped. Not sorted, and
// ids that name nothing stay for the planner to refuse.
Ids expand_component_ids(const Catalog& catalog, std::span<const std::string> ids);

// The maker's themes, in catalog order.
Ids theme_ids(const Catalog& catalog);

// One planner entry, called with the installation's context.
using PlannerEntry = std::function<Result<Plan>(const PlanContext&)>;

// Plans for an existing installation: its pins and the pre-release switch
// read now, its host built for this call alone and dropped (closing the
// registry) before the answer; a planner error becomes the command's error.
std::expected<Plan, ApiError> plan_for_existing(const Catalog& catalog, const Install& install,
                                                Ids replace_foreign, Ids skip_requires,
                                                const PlannerEntry& entry);
// The same from the registry and state read before (InstalledReadAhead).
std::expected<Plan, ApiError> plan_for_existing(const Catalog& catalog, const Install& install,
                                                InstalledContext installed, Ids replace_foreign,
                                                Ids skip_requires, const PlannerEntry& entry);

// An installation's registry and component state, read on a thread of
// their own from the start of a plan command: the first plan of a process
// reads them while the catalog is parsed. Should the registry or the state
// file change before they are taken (a run applied meanwhile), they are
// read again then.
class InstalledReadAhead {
 public:
  using Reader = InstalledContext (*)(const Install&);
  explicit InstalledReadAhead(const Install& install, Reader read = read_installation);
  InstalledReadAhead(const InstalledReadAhead&) = delete;
  InstalledReadAhead& operator=(const InstalledReadAhead&) = delete;

  // Once only.
  InstalledContext take();

 private:
  std::vector<FileStamp> stamps() const;

  Install install_;
  Reader reader_;
  std::vector<FileStamp> before_;
  // Waits for the read when dropped.
  std::future<InstalledContext> read_;
};

}  // namespace orvn::app
