// The backups of an installation: listed, made and restored on this task's
// thread with throttled "backup_progress" events, and deleted. Making and
// restoring hold the busy slot; listing and deleting do not.
#include "args.hpp"
#include "backup/index.hpp"
#include "backup/restore.hpp"
#include "backup/writer.hpp"
#include "backup_throttle.hpp"
#include "commands/commands.hpp"
#include "exec/execute.hpp"
#include "guarded.hpp"
#include "install_views.hpp"
#include "manager/folders.hpp"
#include "manager/settings.hpp"
#include "operation_records.hpp"
#include "plan_registry.hpp"
#include "records.hpp"
#include "text/unicode.hpp"

namespace orvn::app::commands {

namespace {

namespace fs = std::filesystem;

fs::path backup_index_path() { return manager_data_dir() / "backups.json"; }

fs::path backup_folder() { return backups_dir(load_settings(manager_data_dir()).backupDir); }

// The progress callback of one backup or restore run.
BackupProgressFn progress_emitter(AppHandle& app, const std::string& install_id,
                                  std::string_view phase) {
  return [&app, &install_id, phase, throttle = std::make_shared<BackupThrottle>()](
             const BackupProgress& report) {
    if (throttle->pass(report)) {
      app.emit("backup_progress", backup_progress_json(install_id, phase, report));
    }
  };
}

// The long backup or restore: the slot claimed (for a restore, which
// changes the installation, its run lock too) and the cancel flag cleared
// first, both free again before the answer whatever happened.
template <class Claim, class Work>
void run_long(Request& r, Claim claim, Work work) {
  if (!claim) return r.answer(claim.error());
  process_cancel_flag().clear();
  auto result = run_guarded(work);
  { auto released = std::move(*claim); }
  answer_result(r, result);
}

}  // namespace

void list_backups(Request& r, const CommandEnv&) {
  auto args = read_args(r, required<std::string>("installId"));
  if (!args) return;
  auto install = find_install(std::get<0>(*args));
  if (!install) return r.answer(install.error());
  const Settings settings = load_settings(manager_data_dir());
  const fs::path folder = backups_dir(settings.backupDir);
  // Blanks alone leave the default folder in use.
  const bool is_default = trim_unicode_white_space(settings.backupDir).empty();
  auto list = run_guarded([&]() -> Result<BackupList> {
    return backup_list(folder.string(), is_default,
                       scan_backups(folder, backup_index_path(), install->id));
  });
  answer_result(r, list);
}

void create_backup(Request& r, const CommandEnv& env) {
  auto args = read_args(r, required<std::string>("installId"));
  if (!args) return;
  auto install = find_install(std::get<0>(*args));
  if (!install) return r.answer(install.error());
  run_long(r, claim_busy_slot(env.st, install->id, kPlanOrBackupRunning), [&] {
    return write_backup(*install, backup_folder(), backup_index_path(), kBackupKindManual,
                        progress_emitter(env.app, install->id, "backup"), process_cancel_flag());
  });
}

void restore_backup(Request& r, const CommandEnv& env) {
  auto args = read_args(r, required<std::string>("installId"), required<std::string>("backupId"),
                        optional<bool>("trustUnverified"));
  if (!args) return;
  const auto& [install_id, backup_id, trust] = *args;
  auto install = find_install(install_id);
  if (!install) return r.answer(install.error());
  // Checked before the slot is claimed: nothing, not even the safety backup, starts.
  if (auto pid = running_reaper_pid(*install, RunEnv{})) {
    return r.answer(to_api_error(reaper_running_error(*pid)));
  }
  // A restore may bring back a folder that went missing.
  run_long(r, claim_run(env.st, *install, FolderUse::MayCreate, kPlanOrBackupRunning), [&] {
    return restore_from_backup(*install, backup_folder(), backup_index_path(), backup_id,
                               trust.value_or(false),
                               progress_emitter(env.app, install->id, "restore"),
                               process_cancel_flag());
  });
}

void delete_backup(Request& r, const CommandEnv&) {
  auto args = read_args(r, required<std::string>("installId"), required<std::string>("backupId"));
  if (!args) return;
  const auto& [install_id, backup_id] = *args;
  auto install = find_install(install_id);
  if (!install) return r.answer(install.error());
  // The installation's id goes with the name: an archive of another
  // installation is refused as missing, whatever id the pages send.
  auto deleted = run_guarded([&]() -> Result<bool> {
    auto status = delete_backup_archive(backup_folder(), backup_index_path(), install->id, backup_id);
    if (!status) return fail(std::move(status.error()));
    return true;
  });
  r.answer(deleted ? Answer(ok_null()) : Answer(deleted.error()));
}

}  // namespace orvn::app::commands
