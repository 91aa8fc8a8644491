// What the plan commands hand the planner: the requested component ids made
// ready, and for an existing installation its planner host (its rows, its
// ReaPack registry, its component state and its files, read for one call).
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "api_error.hpp"
#include "catalog/refresh.hpp"
#include "manager/error.hpp"
#include "manager/install.hpp"
#include "plan/plan.hpp"
#include "planner/context.hpp"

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

}  // namespace orvn::app
