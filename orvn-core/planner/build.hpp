// Plan building: a request (an action and component ids) turned into a
// finished plan for one installation, and the four entry points the plan
// commands call. Planning is pure: it reads the context and asks its host,
// writes nothing, starts no thread; an error returns no partial plan.
//
// For an existing installation the plan commands make an InstallationHost
// (planner/install_host.hpp) and pass its `context(replaceForeign,
// skipRequires)` to plan_for_action, plan_for_install or
// plan_for_update_all; a new installation goes through plan_new_install.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "catalog/refresh.hpp"
#include "manager/error.hpp"
#include "manager/install.hpp"
#include "plan/plan.hpp"
#include "planner/action.hpp"
#include "planner/context.hpp"

namespace orvn {

// What a request asks of build_plan besides its action and ids.
struct PlanOptions {
  // An update takes components of unknown version too.
  bool include_unknown = false;
  // The themes a new installation is set up with.
  std::span<const std::string> theme_ids = {};
  // A profile: what is missing is installed, what has an update updated,
  // and the rest left alone.
  bool profile = false;
  // The REAPER screen set-up of a new installation is added.
  bool ui_setup = false;
  // The request stands for the whole installation.
  bool whole_installation = false;
};

// The plan of `action` on `ids`. A request for several ids, or one that
// stands for the whole installation, leaves out with a warning each
// component other than REAPER that cannot be installed here; a request for
// one id fails on it ("no release for"), or plans it into a plan that names
// it in `http_only`.
Result<Plan> build_plan(const PlanContext& context, Action action,
                        std::span<const std::string> ids, const PlanOptions& options = {});

// The command plan_action.
Result<Plan> plan_for_action(const PlanContext& context, Action action,
                             std::span<const std::string> ids);
// The command plan_profile, with the profile's ids ("pw:*" already resolved).
Result<Plan> plan_for_install(const PlanContext& context, std::span<const std::string> ids);
// The command plan_update_all: every row with an update, in row order, and
// with `include_unknown` also every row of unknown version; what has no
// release to install is left out with a warning.
Result<Plan> plan_for_update_all(const PlanContext& context, bool include_unknown);

// What the command new_install_plan asks for.
struct NewInstallRequest {
  Platform platform = build_platform();
  InstallKind kind = InstallKind::Portable;
  std::filesystem::path program_dir;
  std::filesystem::path resource_dir;
  std::vector<std::string> chosen_ids;  // "pw:*" already resolved
  std::vector<std::string> theme_ids;   // the maker's themes, when the user wants the theme
  bool workspace = false;
};

// REAPER with the chosen components into a new installation; the plan's
// install_id is the id the installation will have once it is detected.
Result<Plan> plan_new_install(const Catalog& catalog, bool include_prerelease,
                              const NewInstallRequest& request);

}  // namespace orvn
