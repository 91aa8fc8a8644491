// The plan commands: each computes one plan, registers it under a new plan
// id and answers its view. Nothing is written while planning: the ReaPack
// registry and the component state are only read, and a new installation's
// folder is only named. approve_plan_hosts stores the hosts a plan needs and
// answers the same plan's view again.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "arg_records.hpp"
#include "args.hpp"
#include "catalog_gate.hpp"
#include "commands/commands.hpp"
#include "detect.hpp"
#include "install_views.hpp"
#include "manager/folders.hpp"
#include "manager/profiles.hpp"
#include "manager/repo_settings.hpp"
#include "net/hosts.hpp"
#include "plan_builders.hpp"
#include "plan_registry.hpp"
#include "planner/build.hpp"
#include "records.hpp"
#include "repo_plan.hpp"
#include "repos.hpp"

namespace orvn::app::commands {

namespace {

namespace fs = std::filesystem;

// Through the catalog gate, then registered for the installation found
// before the gate was passed. Its registry and state are read meanwhile.
void answer_existing_plan(Request& r, Shared& st, const Install& install,
                          std::optional<Ids> replace_foreign, std::optional<Ids> skip_requires,
                          const PlannerEntry& entry) {
  InstalledReadAhead installed(install);
  auto plan = catalog_gate(st, {}, [&](const Catalog& catalog) {
    return plan_for_existing(catalog, install, installed.take(), replace_foreign.value_or(Ids{}),
                             skip_requires.value_or(Ids{}), entry);
  });
  if (!plan) return r.answer(plan.error());
  r.answer(Ok{plan_view_json(register_plan(st, std::move(*plan), install, false))});
}

// A relative folder would be taken from wherever the program was started.
constexpr std::string_view kNotAbsolute = "the installation folder must be an absolute path";

// The record the new installation will get. Its folder is named the way
// detection will name it once it exists, so the plan, the installation the
// apply records and a later detection agree on one id.
std::expected<Install, ApiError> new_install_target(InstallKind kind,
                                                    const std::optional<std::string>& dir) {
  const Platform platform = build_platform();
  const fs::path given = dir ? fs::path(*dir) : default_program_dir(platform);
  if (!given.is_absolute()) {
    return std::unexpected(ApiError{ApiCode::Unsupported, std::string(kNotAbsolute)});
  }
  const fs::path folder = identity_path(given);
  if (kind == InstallKind::Portable) {
    return Install{.id = install_id_for_folder(folder),
                   .label = "REAPER (portable)",
                   .kind = kind,
                   .platform = platform,
                   .program_dir = folder,
                   .resource_dir = folder};
  }
  auto resource_dir = default_resource_dir(platform);
  if (!resource_dir) return std::unexpected(not_found_error("resource folder"));
  return Install{.id = "standard",
                 .label = "REAPER",
                 .kind = kind,
                 .platform = platform,
                 .program_dir = folder,
                 .resource_dir = std::move(*resource_dir)};
}

}  // namespace

void plan_action(Request& r, const CommandEnv& env) {
  auto args = read_args(r, required<std::string>("installId"), required<Choice<Action>>("action"),
                        required<Ids>("ids"), optional<Ids>("replaceForeign"),
                        optional<Ids>("skipRequires"));
  if (!args) return;
  auto& [install_id, action, ids, replace_foreign, skip_requires] = *args;
  auto install = find_install(install_id);
  if (!install) return r.answer(install.error());
  answer_existing_plan(r, env.st, *install, std::move(replace_foreign), std::move(skip_requires),
                       [&](const PlanContext& context) {
                         const Ids prepared = expand_component_ids(context.catalog, ids);
                         return plan_for_action(context, action.value, prepared);
                       });
}

void plan_update_all(Request& r, const CommandEnv& env) {
  auto args = read_args(r, required<std::string>("installId"), required<bool>("includeUnknown"),
                        optional<Ids>("replaceForeign"), optional<Ids>("skipRequires"));
  if (!args) return;
  auto& [install_id, include_unknown, replace_foreign, skip_requires] = *args;
  auto install = find_install(install_id);
  if (!install) return r.answer(install.error());
  answer_existing_plan(r, env.st, *install, std::move(replace_foreign), std::move(skip_requires),
                       [&](const PlanContext& context) {
                         return plan_for_update_all(context, include_unknown);
                       });
}

void plan_profile(Request& r, const CommandEnv& env) {
  auto args = read_args(r, required<std::string>("installId"), required<std::string>("profileId"),
                        optional<Ids>("replaceForeign"), optional<Ids>("skipRequires"));
  if (!args) return;
  auto& [install_id, profile_id, replace_foreign, skip_requires] = *args;
  auto install = find_install(install_id);
  if (!install) return r.answer(install.error());
  const std::vector<Profile> profiles = all_profiles(manager_data_dir());
  auto profile = std::ranges::find(profiles, profile_id, &Profile::id);
  if (profile == profiles.end()) return r.answer(not_found_error("profile"));
  answer_existing_plan(r, env.st, *install, std::move(replace_foreign), std::move(skip_requires),
                       [&](const PlanContext& context) {
                         Ids ids = expand_component_ids(context.catalog, profile->components);
                         // After the expansion: the maker's themes come twice when the
                         // profile also names the wildcard, and the planner takes them so.
                         if (profile->theme) std::ranges::copy(theme_ids(context.catalog),
                                                               std::back_inserter(ids));
                         return plan_for_install(context, ids);
                       });
}

void new_install_plan(Request& r, const CommandEnv& env) {
  auto args = read_args(r, required<Choice<InstallKind>>("kind"), optional<std::string>("dir"),
                        required<Ids>("components"), required<bool>("theme"),
                        optional<bool>("workspace"));
  if (!args) return;
  const auto& [kind, dir, components, theme, workspace] = *args;
  auto target = new_install_target(kind.value, dir);
  if (!target) return r.answer(target.error());
  auto plan = catalog_gate(env.st, {}, [&](const Catalog& catalog)
                                                     -> std::expected<Plan, ApiError> {
    NewInstallRequest request{.platform = target->platform,
                              .kind = target->kind,
                              .program_dir = *target->program_dir,
                              .resource_dir = target->resource_dir,
                              .chosen_ids = expand_component_ids(catalog, components),
                              .theme_ids = theme ? theme_ids(catalog) : Ids{},
                              .workspace = workspace.value_or(false)};
    auto planned = plan_new_install(catalog, prerelease_channel(), request);
    if (!planned) return std::unexpected(to_api_error(planned.error()));
    // The apply records the installation under the target's id; a plan
    // naming another would leave the pages looking for one that never appears.
    if (planned->install_id != target->id) {
      return std::unexpected(ApiError{
          ApiCode::Other, fmt::format("the plan names the installation {} instead of {}",
                                      planned->install_id, target->id)});
    }
    return std::move(*planned);
  });
  if (!plan) return r.answer(plan.error());
  r.answer(Ok{plan_view_json(register_plan(env.st, std::move(*plan), std::move(*target), true))});
}

void plan_repo_to_reapack(Request& r, const CommandEnv& env) {
  auto args = read_args(r, required<std::string>("installId"), required<std::string>("repoId"));
  if (!args) return;
  const auto& [install_id, repo_id_arg] = *args;
  auto install = find_install(install_id);
  if (!install) return r.answer(install.error());
  const auto rows = load_repos(manager_data_dir());
  if (!rows) return r.answer(to_api_error(rows.error()));
  auto row = std::ranges::find(*rows, repo_id_arg, &RepoRow::id);
  if (row == rows->end()) return r.answer(not_found_error("repository"));
  auto plan = plan_add_reapack_remote(*install, *row);
  if (!plan) return r.answer(to_api_error(plan.error()));
  r.answer(Ok{plan_view_json(register_plan(env.st, std::move(*plan), std::move(*install), false))});
}

void approve_plan_hosts(Request& r, const CommandEnv& env) {
  auto args = read_args(r, required<std::string>("planId"));
  if (!args) return;
  const std::string& plan_id = std::get<0>(*args);
  std::optional<PlanEntry> entry;
  {
    std::lock_guard lock(env.st.state_lock);
    const auto& plans = env.st.state.plan_registry;
    if (auto found = plans.find(plan_id); found != plans.end()) entry = found->second;
  }
  if (!entry) return r.answer(not_found_error("plan"));
  // A repos.json that does not read is refused before anything is approved:
  // storing over it would lose the user's repositories and switches.
  const ApprovedHosts approved = env.st.approved_hosts();
  auto saved = update_repo_settings(manager_data_dir(), [&](RepoSettings& s) -> Status {
    for (const std::string& host : entry->plan.hosts) {
      if (host_allowlist_check(host, approved)) continue;
      if (auto valid = validate_approval_host(host)) s.approvedHosts.push_back(std::move(*valid));
    }
    std::ranges::sort(s.approvedHosts);
    const auto [first, last] = std::ranges::unique(s.approvedHosts);
    s.approvedHosts.erase(first, last);
    // Allowed from now on, even when storing them fails below.
    env.st.approve_hosts(s.approvedHosts);
    return {};
  });
  if (!saved) return r.answer(to_api_error(saved.error()));
  r.answer(Ok{plan_view_json(
      plan_preflight(plan_id, entry->plan, entry->install, env.st.approved_hosts()))});
}

}  // namespace orvn::app::commands
