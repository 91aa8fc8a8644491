// The handlers of the command table (dispatch.cpp), by area.
#pragma once

#include <chrono>
#include <cstdint>

#include "api_error.hpp"
#include "dispatch.hpp"

namespace orvn::app::commands {

// Whole seconds since 1970 by the system clock; 0 for a clock set before it.
inline std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

// The refusal of a command that would reach the network while offline mode is on.
inline ApiError offline_refusal() { return to_api_error(CoreError::network("offline mode is on")); }

// Settings, profiles, notes and pins: short file work, all synchronous.
void get_settings(Request& r, const CommandEnv& env);
void set_settings(Request& r, const CommandEnv& env);
void list_profiles(Request& r, const CommandEnv& env);
void save_profile(Request& r, const CommandEnv& env);
void delete_profile(Request& r, const CommandEnv& env);
void list_notes(Request& r, const CommandEnv& env);
void set_note(Request& r, const CommandEnv& env);
void set_pinned(Request& r, const CommandEnv& env);

void app_info(Request& r, const CommandEnv& env);

// The program's own update, run on the command's task.
void app_update_check(Request& r, const CommandEnv& env);
void app_update_install(Request& r, const CommandEnv& env);

// The shell's services, reached through the application handle.
void open_path(Request& r, const CommandEnv& env);
void pick_folder(Request& r, const CommandEnv& env);
void open_url(Request& r, const CommandEnv& env);

// Installations (installs.cpp).
void add_install(Request& r, const CommandEnv& env);
void rename_install(Request& r, const CommandEnv& env);
void remove_install(Request& r, const CommandEnv& env);
void relocate_install(Request& r, const CommandEnv& env);
void list_installs(Request& r, const CommandEnv& env);
void launch_reaper(Request& r, const CommandEnv& env);

// The catalog's views (catalog.cpp).
void overview(Request& r, const CommandEnv& env);
void catalog(Request& r, const CommandEnv& env);
void refresh_sources(Request& r, const CommandEnv& env);
void browse_packages(Request& r, const CommandEnv& env);

// Repositories (repos.cpp).
void list_repos(Request& r, const CommandEnv& env);
void add_repo(Request& r, const CommandEnv& env);
void set_repo_enabled(Request& r, const CommandEnv& env);
void remove_repo(Request& r, const CommandEnv& env);
void reapack_repo_ids(Request& r, const CommandEnv& env);

// Plans (plans.cpp): computed, registered and answered as plan views.
void plan_repo_to_reapack(Request& r, const CommandEnv& env);
void plan_action(Request& r, const CommandEnv& env);
void plan_update_all(Request& r, const CommandEnv& env);
void plan_profile(Request& r, const CommandEnv& env);
void new_install_plan(Request& r, const CommandEnv& env);
void approve_plan_hosts(Request& r, const CommandEnv& env);

// Applying plans (apply.cpp): dry runs, progress events and cancel.
void apply_plan(Request& r, const CommandEnv& env);
void cancel_apply(Request& r, const CommandEnv& env);

// Journals and undo (journals.cpp).
void list_journals(Request& r, const CommandEnv& env);
void undo_journal(Request& r, const CommandEnv& env);

// Backups (backups.cpp): making and restoring hold the busy slot.
void list_backups(Request& r, const CommandEnv& env);
void create_backup(Request& r, const CommandEnv& env);
void restore_backup(Request& r, const CommandEnv& env);
void delete_backup(Request& r, const CommandEnv& env);

}  // namespace orvn::app::commands
