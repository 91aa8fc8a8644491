/*
 * Turns a request into one plan: it picks the ids to plan, lets plan_requirements spread them into
 * a result list of ids with an `added` mark, then appends the steps of each result in list order.
 * PlannerState carries what the stages share: warnings found before the plan exists, paths claimed
 * by placed components, the files those had before, and ids left out. Removing files no longer
 * shipped reads the claims and former files, so it has to follow the component stage. The title
 * reads the steps and component list, so it comes after both. The other entry points prepare
 * arguments for build_plan.
 */
#include "planner/build.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <variant>

#include "detect.hpp"
#include "layout/ui_setup.hpp"
#include "manager/folders.hpp"
#include "net/url.hpp"
#include "planner/component_steps.hpp"
#include "planner/requirements.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReaperId = "reaper";
constexpr std::string_view kLinuxChecksumRefusal =
    "REAPER's published SHA-256 for the Linux package could not be read (hash page empty, "
    "blocked or changed). Not installing without a checksum. Check your connection or proxy and "
    "try again.";

// Step 1: which of the requested ids are planned at all.
class IdChoice {
 public:
  explicit IdChoice(PlannerState& state) : state_(state) {}

  // Keeps the order of the request and stops at the first refusal, so an error returns no ids at
  // all. The result is moved out, which makes an IdChoice good for one call.
  Result<std::vector<std::string>> choose(std::span<const std::string> ids) {
    // A removal, the only action the uninstaller note refuses, expands an id
    // to itself, so `consider` checks each requested id first.
    for (const std::string& id : ids) {
      // Two requested members of one group expand to the same ids; `seen_` drops the second round.
      for (const std::string& member : expansion(id)) {
        if (auto taken = consider(member); !taken) return std::unexpected(taken.error());
      }
    }
    return std::move(chosen_);
  }

 private:
  // A member of a package group stands for the whole group, except for a
  // removal or a repair, which touch only what was named.
  std::vector<std::string> expansion(const std::string& id) const {
    const Action a = state_.action;
    const PackageGroup* group =
        a == Action::remove || a == Action::repair ? nullptr : state_.group_of(id);
    if (!group) return {id};
    return collect_id_set(group->members);
  }

  // Success does not mean the id was chosen: a repeat, a pinned component or one without a release
  // also returns success and is just not added to `chosen_`.
  Status consider(const std::string& id) {
    if (auto refused = uninstaller_note(state_.context.catalog, state_.action, id); !refused) {
      return refused;
    }
    // Marked as seen before anything is decided, so a repeated id is neither chosen twice nor
    // warned about twice.
    if (!seen_.insert(id).second) return {};
    const ComponentRow* row = state_.row(id);
    const bool removal = state_.action == Action::remove;
    // One foreign component fails the whole removal instead of being left out of it.
    if (removal && row && row->status == EntryStatus::foreign) {
      return std::unexpected(CoreError::unsupported(fmt::format(
          "{} is owned by another package; remove it in its own manager", state_.name_or_id(id))));
    }
    const CatalogEntry* entry = state_.entry(id);
    // An id the catalog does not list can still be removed while a row or component files on the
    // host know it. Other actions need the entry to find a release, so for them the id is an
    // error.
    if (!entry) {
      if (removal && (row || !state_.context.host.component_files(id).empty())) {
        chosen_.push_back(id);
        return {};
      }
      return std::unexpected(unknown_component(id));
    }
    // The order of the two tests matters because both may add a warning: a pinned component is
    // turned down first and is not reported as unavailable too.
    const bool taken = state_.profile ? profile_takes(*entry, row) : action_takes(*entry, row);
    if (taken && !left_out_without_release(*entry)) chosen_.push_back(id);
    return {};
  }

  // One component with nothing to install here does not fail a plan for
  // many; asked for alone, its planning still says why it cannot be planned.
  // REAPER is never left out: a plan for it is no plan without it.
  bool left_out_without_release(const CatalogEntry& entry) {
    // A removal needs no release, so it is never left out here. With the flag unset the id stays
    // chosen and the later planning returns the "no release" error.
    if (!state_.leave_out_unavailable || state_.action == Action::remove ||
        is_reaper_entry(entry) || plannable_release(entry, state_.context.include_prerelease)) {
      return false;
    }
    // No plan exists yet at this stage, so the warning waits in the state until build_plan moves
    // it over.
    state_.warnings.push_back(PlanWarning{
        fmt::format("{} has no release for this platform; it was left out.", entry.name), entry.id,
        PlanWarningKind::unavailable_skipped});
    return true;
  }

  // An update is taken unless the component is pinned, which the user hears about.
  bool unless_pinned(const CatalogEntry& entry, const ComponentRow& row) {
    if (!row.pinned) return true;
    state_.warnings.push_back(PlanWarning{fmt::format("{} is pinned and was skipped", entry.name),
                                          entry.id, PlanWarningKind::pinned_skipped});
    return false;
  }

  // A component without a row counts as missing. One that is current, foreign or of unknown
  // version is left alone without a warning.
  bool profile_takes(const CatalogEntry& entry, const ComponentRow* row) {
    if (!row || row->status == EntryStatus::not_installed) return true;
    if (row->status == EntryStatus::update_available) return unless_pinned(entry, *row);
    return false;
  }

  // Install, remove and reinstall take the component whatever its status. Update and repair need a
  // row, and what they turn down is dropped silently unless it was pinned.
  bool action_takes(const CatalogEntry& entry, const ComponentRow* row) {
    switch (state_.action) {
      case Action::install:
      case Action::remove:
      case Action::reinstall: return true;
      case Action::update:
        if (!row) return false;
        if (row->status == EntryStatus::update_available) return unless_pinned(entry, *row);
        // An unknown version cannot be compared with the newest one, so it is taken on request
        // only, and a pin still holds it back.
        if (row->status == EntryStatus::unknown && state_.include_unknown) {
          return unless_pinned(entry, *row);
        }
        return false;
      case Action::repair: return row && is_installed_status(row->status);
    }
    return false;
  }

  PlannerState& state_;
  // Holds the ids that were turned down as well as those in `chosen_`.
  std::unordered_set<std::string> seen_;
  std::vector<std::string> chosen_;
};

bool is_windows(Platform platform) { return platform_family(platform) == PlatformFamily::Windows; }

bool is_linux(Platform platform) { return platform_family(platform) == PlatformFamily::Linux; }

// Appends download, optional backup, installer run and state record, in that order: the installer
// needs the staged file, and the backup has to be made before the program folder changes.
Status plan_reaper(PlannerState& state, Plan& plan, StageNames& stage_names,
                   const CatalogEntry& entry) {
  const PlanContext& context = state.context;
  const Release* release = newest_release(entry, context.include_prerelease);
  if (!release) return std::unexpected(no_release_error(entry.id));
  // The first file with a URL is the package; further files of the release are not planned. No
  // target is needed, since the installer step names the folder itself.
  const auto file = std::ranges::find_if(release->files,
                                         [](const ReleaseFile& f) { return !f.url.empty(); });
  if (file == release->files.end()) return std::unexpected(no_release_error(entry.id));
  const Platform platform = context.install.platform;
  const auto checksum = trimmed_text(file->sha256);
  // On other platforms a missing checksum is passed on to the download step as it is, and the plan
  // goes ahead.
  if (is_linux(platform) && !checksum) {
    return std::unexpected(CoreError::unsupported(std::string(kLinuxChecksumRefusal)));
  }
  // The download and the installer step are tied together by this name alone, so both must use the
  // same one.
  const std::string stage = stage_name(stage_names, file->url);
  plan.steps.emplace_back(
      step::Download{.url = file->url, .sha256 = checksum, .stage = stage, .size_hint = {}});

  const bool portable = context.install.kind == InstallKind::Portable;
  const fs::path target = context.install.program_dir.value_or(default_program_dir(platform));
  const std::string target_text = replace_invalid_utf8(target.native());
  // Only a standard Windows installation is run by an installer that this
  // program cannot follow; everywhere else the old program folder is kept.
  const bool reversible = !is_windows(platform) || portable;
  // With an error code, a failed lookup gives false instead of throwing, and then no backup step
  // is planned.
  std::error_code ec;
  if (reversible && fs::exists(target, ec)) {
    plan.steps.emplace_back(step::BackupProgramDir{.dir = target_text});
  }
  plan.steps.emplace_back(step::RunReaperInstaller{
      .stage = stage, .portable = portable, .target_dir = target_text, .reversible = reversible});
  if (!reversible) {
    std::string folded = target_text;
    // Slashes and case are folded for the search alone; the steps keep the original text.
    // "C:/Program Files/REAPER" becomes "c:\program files\reaper" and matches, as does a folder
    // under "Program Files (x86)".
    std::ranges::replace(folded, '/', '\\');
    if (ascii_lower(folded).find("\\program files") != std::string::npos) {
      state.push_warning(plan, PlanWarning{"Installing REAPER into Program Files needs "
                                           "administrator approval.",
                                           std::string(kReaperId), PlanWarningKind::needs_elevation});
    }
  }
  // No file list is recorded for REAPER, just its version.
  plan.steps.emplace_back(step::StateRecord{
      .component_id = entry.id, .version = release->version.text, .files = {}});
  return {};
}

// Works without a catalog entry, so a component the catalog no longer lists can be removed; it
// then has no origin, and the registry is neither changed nor warned about.
void plan_removal(PlannerState& state, Plan& plan, const std::string& id) {
  const PlanContext& context = state.context;
  std::vector<std::string> files = context.host.component_files(id);
  // The row's targets stand in when the host has no files for the component. If both are empty,
  // the removal still drops the registration and the state record.
  if (files.empty()) {
    if (const ComponentRow* row = state.row(id)) files = row->targets;
  }
  // No claimed paths are passed, unlike in plan_files_no_longer_shipped, which spares what planned
  // components place.
  for (const std::string& path : paths_not_claimed(files, {})) {
    plan_script_key_removal(plan, path);
    plan.steps.emplace_back(step::RemoveFile{.target = path});
  }
  const CatalogEntry* entry = state.entry(id);
  const auto* origin = entry ? std::get_if<ReapackIndexOrigin>(&entry->origin) : nullptr;
  if (origin && context.registry_writable) {
    // Remote, category and package form the key that plan_registry in component_steps.cpp
    // registers under; the two must be built alike or the entry is not found.
    plan.steps.emplace_back(
        step::RegistryRemove{.remote = origin->name,
                             .category = entry->category.value_or(std::string()),
                             .package = reapack_package_name(*entry, origin->name)});
  } else if (origin) {
    state.push_warning(plan, PlanWarning{"ReaPack registry is not writable; registration was "
                                         "skipped.",
                                         id, PlanWarningKind::unknown_version});
  }
  plan.steps.emplace_back(step::StateRemove{.component_id = id});
}

// Files an updated component shipped before and no planned component places now.
void plan_files_no_longer_shipped(PlannerState& state, Plan& plan) {
  // Two components may both have shipped a file before; it gets one removal. A file that moved
  // from one planned component to another is claimed by its new owner and stays.
  std::unordered_set<std::string> handled;
  // Components that returned early, such as an intact one under repair, added no list here, so
  // their files are not looked at.
  for (const std::vector<std::string>& previous : state.previous_files) {
    for (const std::string& path : paths_not_claimed(previous, state.claimed_paths)) {
      if (!handled.insert(path).second) continue;
      plan_script_key_removal(plan, path);
      plan.steps.emplace_back(step::RemoveFile{.target = path});
    }
  }
}

// Gives for example "Install REAPER 7.10 (portable)" for REAPER alone, "Update" with the name for
// another single component, and "Update 3 components" for more. An empty list also takes the last
// form, as "Update 0 components".
std::string plan_title(const PlannerState& state, const std::vector<std::string>& components,
                       const Plan& plan) {
  const std::string_view word = action_word(state.action);
  std::string title;
  if (components.size() == 1 && components[0] == kReaperId) {
    const std::string_view suffix =
        state.context.install.kind == InstallKind::Portable ? " (portable)" : "";
    const CatalogEntry* reaper = state.entry(kReaperId);
    const Release* newest =
        reaper ? newest_release(*reaper, state.context.include_prerelease) : nullptr;
    title = newest ? fmt::format("{} REAPER {}{}", word, newest->version.text, suffix)
                   : fmt::format("{} REAPER{}", word, suffix);
  } else if (components.size() == 1) {
    title = fmt::format("{} {}", word, state.name_or_id(components[0]));
  } else {
    title = fmt::format("{} {} components", word, components.size());
  }
  // Replaces whatever title was built above, so the steps must be complete when this is called.
  if (state.action == Action::repair && plan.steps.empty()) title = "Repair: all files are intact";
  return title;
}

// About what the components will add: a download, a placement and an
// action per file, and a few steps of bookkeeping each. Room made once keeps
// an update of everything from moving its thousands of steps at each
// doubling; a plan that needs more still grows.
std::size_t step_room(const PlannerState& state,
                      std::span<const std::pair<std::string, bool>> results) {
  constexpr std::size_t kPerFile = 3;
  constexpr std::size_t kPerComponent = 6;
  std::size_t room = 0;
  for (const auto& [id, added] : results) {
    const CatalogEntry* entry = state.entry(id);
    const Release* release =
        entry ? newest_release(*entry, state.context.include_prerelease) : nullptr;
    // A release with 4 files gives 6 + 4 * 3 = 18; a component without a release still counts 6.
    room += kPerComponent + (release ? release->files.size() * kPerFile : 0);
  }
  return room;
}

Status plan_components(PlannerState& state, Plan& plan,
                       std::span<const std::pair<std::string, bool>> results) {
  plan.steps.reserve(plan.steps.size() + step_room(state, results));
  // Shared by all components of the plan, so one URL keeps one stage name and different URLs
  // cannot end up with the same name.
  StageNames stage_names;
  for (const auto& [id, added] : results) {
    // A result marked as added is not removed even when the action is a removal; it goes on to the
    // placing steps below.
    if (state.action == Action::remove && !added) {
      plan_removal(state, plan, id);
      continue;
    }
    const CatalogEntry* entry = state.entry(id);
    if (!entry) return std::unexpected(unknown_component(id));
    const Status planned = is_reaper_entry(*entry)
                               ? plan_reaper(state, plan, stage_names, *entry)
                               : plan_component_steps(state, plan, stage_names, *entry, added);
    // The plan may be half filled at this point; build_plan drops it and returns the error.
    if (!planned) return planned;
  }
  return {};
}

}  // namespace

Result<Plan> build_plan(const PlanContext& context, Action action,
                        std::span<const std::string> ids, const PlanOptions& options) {
  PlannerState state(context, action);
  state.theme_ids.insert(options.theme_ids.begin(), options.theme_ids.end());
  state.include_unknown = options.include_unknown;
  state.profile = options.profile;
  state.ui_setup = options.ui_setup;
  // Counted before groups are expanded: one id that stands for a whole group is still a request
  // for one, and a member without a release then fails the plan.
  state.leave_out_unavailable = options.whole_installation || collect_id_set(ids).size() > 1;

  auto chosen = IdChoice(state).choose(ids);
  if (!chosen) return std::unexpected(chosen.error());
  RequirementPass pass;
  // Filled before the loop, so that planning the first id already sees the ones requested after
  // it.
  pass.requested.insert(chosen->begin(), chosen->end());
  for (const std::string& id : *chosen) {
    if (auto done = plan_requirements(state, id, false, pass); !done) {
      return std::unexpected(done.error());
    }
  }
  if (action == Action::remove) plan_dependants(state, pass.results);

  Plan plan = new_plan(context.install.id, "");
  // Moved before any steps are planned, so the early warnings come first. Nothing below moves
  // state.warnings again; later stages write to the plan through push_warning.
  plan.warnings = std::move(state.warnings);
  if (auto done = plan_components(state, plan, pass.results); !done) {
    return std::unexpected(done.error());
  }
  // Has to wait until the last component has claimed its paths, or a file placed by a later one
  // could be planned for removal.
  plan_files_no_longer_shipped(state, plan);
  if (options.ui_setup && action == Action::install) {
    UiSetup setup = plan_reaper_ui_setup(plan, context.install.resource_dir);
    std::ranges::move(setup.steps, std::back_inserter(plan.steps));
    std::ranges::move(setup.warnings, std::back_inserter(plan.warnings));
  }
  for (auto& [id, added] : pass.results) {
    // A component left out for plain http has a warning but no steps, so it must not be listed or
    // counted in the title.
    if (!state.left_out.contains(id)) plan.components.push_back(id);
  }
  plan.title = plan_title(state, plan.components, plan);
  // One object answers for all URLs of the plan; the lambda holds it by reference, so it has to
  // live until finish_plan returns.
  UrlHosts hosts;
  finish_plan(plan, [&hosts](std::string_view url) { return hosts.fetched_host(url); });
  return plan;
}

Result<Plan> plan_for_action(const PlanContext& context, Action action,
                             std::span<const std::string> ids) {
  return build_plan(context, action, ids);
}

// The action is install, but the profile option makes IdChoice go by each row's status, so a
// component that is already current is not installed again.
Result<Plan> plan_for_install(const PlanContext& context, std::span<const std::string> ids) {
  return build_plan(context, Action::install, ids, {.profile = true});
}

Result<Plan> plan_for_update_all(const PlanContext& context, bool include_unknown) {
  std::vector<std::string> ids;
  for (const ComponentRow& row : context.rows) {
    // Pins are not checked here: a pinned row is passed on so that IdChoice can warn that it was
    // skipped.
    if (row.status == EntryStatus::update_available ||
        (include_unknown && row.status == EntryStatus::unknown)) {
      ids.push_back(row.id);
    }
  }
  // The unknown option must be repeated here, or IdChoice would drop the rows just collected for
  // it. The whole-installation flag keeps a lone id without a release from failing the plan.
  return build_plan(context, Action::update, ids,
                    {.include_unknown = include_unknown, .whole_installation = true});
}

Result<Plan> plan_new_install(const Catalog& catalog, bool include_prerelease,
                              const NewInstallRequest& request) {
  const bool portable = request.kind == InstallKind::Portable;
  Install install{.id = portable ? install_id_for_folder(request.program_dir) : "standard",
                  .label = "REAPER",
                  .kind = request.kind,
                  .platform = request.platform,
                  .program_dir = request.program_dir,
                  .resource_dir = request.resource_dir};
  // Taken from the first matching entry in catalog order. It stays empty when there is none, and
  // the maker's remote is then named after the entry's own origin.
  std::string maker_index;
  for (const CatalogEntry& entry : catalog.entries) {
    const auto* origin = std::get_if<ReapackIndexOrigin>(&entry.origin);
    if (entry.pellwick && origin) {
      maker_index = origin->name;
      break;
    }
  }
  std::vector<std::string> ids{std::string(kReaperId)};
  // Ids already in the list are not added again, so a theme that was also chosen by hand is
  // requested once.
  for (const std::string& id : request.chosen_ids) push_unique_id(ids, id);
  for (const std::string& id : request.theme_ids) push_unique_id(ids, id);
  // The workspace needs a theme: without theme ids neither the scripts nor the screen set-up are
  // added.
  const bool ui_setup = request.workspace && !request.theme_ids.empty();
  if (ui_setup) {
    // The two scripts the workspace's toolbar buttons run.
    for (const CatalogEntry& entry : catalog.entries) {
      // Keeps what follows the last slash: "a/b/PW_Varnholt.lua" gives "PW_Varnholt.lua". Without
      // a slash, rfind returns npos, adding 1 wraps to 0, and the whole id is compared.
      const std::string_view file = std::string_view(entry.id).substr(entry.id.rfind('/') + 1);
      if (entry.pellwick && (file == "PW_Varnholt.lua" || file == "PW_BPM_Calculator.lua")) {
        push_unique_id(ids, entry.id);
      }
    }
  }
  // Stands in for an installation that does not exist yet. It is a local that the planning asks
  // through the context, so it must live until build_plan returns.
  const EmptyPlannerHost host;
  const PlanContext context{.replace_foreign = {},
                            .skip_requires = {},
                            .install = std::move(install),
                            .catalog = catalog,
                            .rows = {},
                            .maker_index = std::move(maker_index),
                            .host = host,
                            .include_prerelease = include_prerelease,
                            .registry_writable = true};
  return build_plan(context, Action::install, ids,
                    {.theme_ids = request.theme_ids, .ui_setup = ui_setup});
}

}  // namespace orvn
