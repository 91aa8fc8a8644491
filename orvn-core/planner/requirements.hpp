// Requirements of the chosen components (each before the one that needs it,
// missing ones added with their package group or reported as skipped), the
// installed components that still need what a removal takes away, and the
// refusal to remove REAPER itself.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "manager/error.hpp"
#include "planner/context.hpp"
#include "sources/catalog_entry.hpp"

namespace orvn {

// One run's requirement pass: `results` becomes the plan's component list,
// (id, added) where added marks a requirement the pass put in.
struct RequirementPass {
  std::unordered_set<std::string> requested;
  std::vector<std::pair<std::string, bool>> results;
  std::unordered_set<std::string> visited;
};

// Fails with Other "unknown component: {}" for a requirement, or a member of
// its package group, that the catalog does not know.
Status plan_requirements(PlannerState& state, const std::string& id, bool added,
                         RequirementPass& pass);

// Warns about each installed component that requires one being removed.
void plan_dependants(PlannerState& state,
                     std::span<const std::pair<std::string, bool>> results);

// Unsupported "use the official uninstaller" for a removal of REAPER.
Status uninstaller_note(const Catalog& catalog, Action action, std::string_view id);

}  // namespace orvn
