#include "planner/requirements.hpp"

#include <fmt/format.h>

#include "planner/component_steps.hpp"

namespace orvn {

namespace {

bool has_installed_row(const PlannerState& state, std::string_view id) {
  const ComponentRow* row = state.row(id);
  return row && is_installed_status(row->status);
}

// The requirement stays out of the plan; the requiring component may not load.
void skip_requirement(PlannerState& state, RequirementPass& pass, std::string_view name,
                      const std::string& requirement) {
  pass.visited.insert(requirement);
  state.warnings.push_back(PlanWarning{
      fmt::format("{} is installed without {}; it may fail to load.", name,
                  state.name_or_id(requirement)),
      requirement, PlanWarningKind::requires_skipped});
}

// A requirement that has nothing to download for this platform would end
// planning with "no release for", and one offered only over http would make
// the plan one that cannot be applied; it is skipped with its warning
// instead, which the user can see and untick.
bool unplannable(const PlannerState& state, std::string_view id) {
  const CatalogEntry* entry = state.entry(id);
  if (!entry) return false;
  const Release* release = plannable_release(*entry, state.context.include_prerelease);
  return !release || needs_plain_http(*entry, *release);
}

// The requirement and the rest of its package group, which come as one.
std::vector<std::string> ids_to_add(const PlannerState& state, const std::string& requirement) {
  const PackageGroup* group = state.group_of(requirement);
  if (!group) return {requirement};
  return collect_id_set(group->members);
}

Status add_requirement(PlannerState& state, RequirementPass& pass, std::string_view name,
                       const std::string& requirement) {
  if (unplannable(state, requirement)) {
    skip_requirement(state, pass, name, requirement);
    return {};
  }
  state.warnings.push_back(PlanWarning{
      fmt::format("{} requires {}, which is not installed and was added to the plan", name,
                  requirement),
      requirement, PlanWarningKind::added_dependency});
  for (const std::string& member : ids_to_add(state, requirement)) {
    if (member != requirement && !state.entry(member)) return std::unexpected(unknown_component(member));
    if (member != requirement && !pass.visited.contains(member) && unplannable(state, member)) {
      skip_requirement(state, pass, name, member);
      continue;
    }
    if (auto planned = plan_requirements(state, member, true, pass); !planned) return planned;
  }
  return {};
}

}  // namespace

Status plan_requirements(PlannerState& state, const std::string& id, bool added,
                         RequirementPass& pass) {
  if (!pass.visited.insert(id).second) return {};
  if (!added && state.action == Action::remove) {
    pass.results.emplace_back(id, false);
    return {};
  }
  const CatalogEntry* entry = state.entry(id);
  const std::string name = state.name_or_id(id);
  if (entry) {
    for (const std::string& requirement : entry->requires_) {
      if (requirement == id || has_installed_row(state, requirement) ||
          pass.visited.contains(requirement)) {
        continue;
      }
      if (!state.entry(requirement)) return std::unexpected(unknown_component(requirement));
      Status done;
      if (pass.requested.contains(requirement)) {
        done = plan_requirements(state, requirement, false, pass);
      } else if (state.skips_requirement(requirement)) {
        skip_requirement(state, pass, name, requirement);
      } else {
        done = add_requirement(state, pass, name, requirement);
      }
      if (!done) return done;
    }
  }
  pass.results.emplace_back(id, added);
  return {};
}

void plan_dependants(PlannerState& state,
                     std::span<const std::pair<std::string, bool>> results) {
  std::unordered_set<std::string_view> removed;
  for (const auto& [id, added] : results) removed.insert(id);
  for (const CatalogEntry& entry : state.context.catalog.entries) {
    if (removed.contains(entry.id) || !has_installed_row(state, entry.id)) continue;
    for (const std::string& requirement : entry.requires_) {
      if (!removed.contains(requirement)) continue;
      state.warnings.push_back(PlanWarning{
          fmt::format("Installed component {} depends on {}", entry.id, requirement), requirement,
          PlanWarningKind::dependent_installed});
    }
  }
}

Status uninstaller_note(const Catalog& catalog, Action action, std::string_view id) {
  if (action != Action::remove) return {};
  // Only REAPER's own uninstaller removes REAPER, whatever id its entry has.
  // Ids repeat only among the maker's packages, so the first entry answers.
  const CatalogEntry* entry = catalog.find(id);
  const bool reaper = id == "reaper" || (entry && entry->kind == ComponentKind::Reaper);
  if (reaper) return std::unexpected(CoreError::unsupported("use the official uninstaller"));
  return {};
}

}  // namespace orvn
