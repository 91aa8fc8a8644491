// The backups of an installation: listed, made and restored on this task's
// thread with throttled "backup_progress" events, and deleted. Making and
// restoring hold the busy slot and the installation's run lock; listing and
// deleting do not.
#include "args.hpp"
#include "backup/index.hpp"
#include "backup/restore.hpp"
#include "backup/writer.hpp"
#include "backup_throttle.hpp"
#include "catalog_gate.hpp"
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

// The long backup or restore. Under the busy slot, with the cancel flag
// cleared, `checks` may refuse it before anything is made; only then is the
// installation's run lock taken (making its file, and for a restore maybe
// the folder), which keeps the runs of other processes off the installation
// while `work` runs. Slot and lock are free again when it returns, whatever
// happened, before the caller answers.
template <class Checks, class Work>
auto run_long(Shared& st, const Install& install, FolderUse use, Checks checks, Work work)
    -> decltype(run_guarded(work)) {
  auto slot = claim_busy_slot(st, install.id, kPlanOrBackupRunning);
  if (!slot) return std::unexpected(std::move(slot.error()));
  process_cancel_flag().clear();
  if (auto checked = run_guarded(checks); !checked) return std::unexpected(std::move(checked.error()));
  auto lock = lock_run(install, use, kPlanOrBackupRunning);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return run_guarded(work);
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
  const fs::path folder = backup_folder();
  const auto result = run_long(
      env.st, *install, FolderUse::ReadsOnly,
      [&] { return check_backup(*install, folder, backup_index_path()); },
      [&] {
        return write_backup(*install, folder, backup_index_path(), kBackupKindManual,
                            progress_emitter(env.app, install->id, "backup"), process_cancel_flag());
      });
  answer_result(r, result);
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
  const fs::path folder = backup_folder();
  // The checked archive's working copy goes before the answer.
  const auto result = [&] {
    std::optional<CheckedRestore> checked;
    // A restore may bring back a folder that went missing.
    return run_long(
        env.st, *install, FolderUse::MayCreate,
        [&]() -> Status {
          auto archive = check_restore(*install, folder, backup_index_path(), backup_id, trust.value_or(false));
          if (!archive) return fail(std::move(archive.error()));
          checked.emplace(std::move(*archive));
          return {};
        },
        [&] {
          // A reapack.ini brought back may list other repositories than the one it replaced.
          return invalidating_on_repo_change(env.st, [&] {
            return restore_checked(*checked, *install, folder, backup_index_path(),
                                   progress_emitter(env.app, install->id, "restore"), process_cancel_flag());
          });
        });
  }();
  answer_result(r, result);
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
