#include "plan_builders.hpp"

#include <algorithm>

#include "install_views.hpp"
#include "manager/folders.hpp"
#include "manager/profiles.hpp"
#include "planner/install_host.hpp"

namespace orvn::app {

namespace {

constexpr std::string_view kMakerWildcard = "pw:*";

}  // namespace

Ids expand_component_ids(const Catalog& catalog, std::span<const std::string> ids) {
  Ids out;
  auto push = [&out](const std::string& id) {
    if (out.empty() || out.back() != id) out.push_back(id);
  };
  for (const std::string& id : ids) {
    if (id != kMakerWildcard) {
      push(id);
      continue;
    }
    for (const CatalogEntry& entry : catalog.entries) {
      if (entry.pellwick) push(entry.id);
    }
  }
  return out;
}

Ids theme_ids(const Catalog& catalog) {
  Ids out;
  for (const CatalogEntry& entry : catalog.entries) {
    if (entry.pellwick && entry.kind == ComponentKind::Theme) out.push_back(entry.id);
  }
  return out;
}

std::expected<Plan, ApiError> plan_for_existing(const Catalog& catalog, const Install& install,
                                                Ids replace_foreign, Ids skip_requires,
                                                const PlannerEntry& entry) {
  const Ids pins = pins_of_install(manager_data_dir(), install.id);
  const InstallationHost host(catalog, install, pins, prerelease_channel());
  auto plan = entry(host.context(std::move(replace_foreign), std::move(skip_requires)));
  if (!plan) return std::unexpected(to_api_error(plan.error()));
  return std::move(*plan);
}

}  // namespace orvn::app
