/*
 * Carries out one plan step against an installation and answers how to undo it. apply_step visits
 * the step with Dispatch, which passes each kind to a function here or to the config, registry and
 * state handlers. Files travel through the stage folder: download fills it, extract unpacks within
 * it, and place_file copies from it into the installation. Placing or removing a file follows a
 * fixed order: check the path, keep a backup, hand over the undo record, change the file, then
 * note where it was written.
 */
#include "exec/apply_step.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "exec/archive.hpp"
#include "exec/config_steps.hpp"
#include "exec/files.hpp"
#include "exec/installer.hpp"
#include "exec/program_dir.hpp"
#include "exec/record_steps.hpp"
#include "manager/digest.hpp"
#include "manager/durable_write.hpp"
#include "manager/paths.hpp"
#include "net/checksum.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

constexpr FileWrite kInRun{Durability::RenameOnly};

Result<UndoInfo> download(const step::Download& s, StepContext& context) {
  auto bytes = context.client.download_with_watchdog(s.url, kDownloadLimit, context.cancel);
  if (!bytes) return fail(std::move(bytes.error()));
  // The download is still only in memory here, so a failed check leaves no file in the stage
  // folder.
  auto verified = verify_sha256(s.url, std::move(*bytes), s.sha256);
  if (!verified) return fail(std::move(verified.error()));
  auto file = stage_path(context.stage_dir, s.stage);
  if (!file) return fail(std::move(file.error()));
  if (auto written = replace_file_atomically(*file, verified->bytes, kInRun); !written) {
    return fail(std::move(written.error()));
  }
  return undo::None{};
}

Result<UndoInfo> place_file(const step::PlaceFile& s, StepContext& context) {
  auto file = stage_path(context.stage_dir, s.stage);
  if (!file) return fail(std::move(file.error()));
  // The file is read once, and the same bytes are hashed and later written, so the recorded hash
  // describes what is really placed.
  auto bytes = read_file_bytes(*file, kDownloadLimit);
  if (!bytes) return fail(std::move(bytes.error()));
  const std::string got = sha256_hex(*bytes);
  // An empty expected hash skips the comparison, but `got` is still needed for the run map and the
  // undo record.
  if (!s.sha256.empty() && !sha256_equal(s.sha256, got)) {
    return fail(CoreError::checksum(s.stage, s.sha256, got));
  }
  context.run_map[s.target] = got;
  auto destination = check_no_link_in_path(context.install, s.target);
  if (!destination) return fail(std::move(destination.error()));
  // Assumes a new file, which undo deletes. If something already stands at the destination, the
  // record becomes a restore from backup. Both forms carry the hash of the placed bytes.
  UndoInfo undo = undo::DeleteNew{s.target, got};
  if (target_exists(*destination)) {
    // The copy has to exist before the record is handed over, since the record names its path.
    auto copy = keep_step_backup(*destination, context, s.target);
    if (!copy) return fail(std::move(copy.error()));
    undo = undo::RestoreBackup{s.target, copy->string(), got};
  }
  // This is the last point where the step can stop with the target untouched. Writing first would
  // leave a change with no record if the run were killed in between.
  if (auto ready = context.before_change(undo); !ready) return fail(std::move(ready.error()));
  if (auto written = replace_file_atomically(*destination, *bytes, kInRun); !written) {
    return fail(std::move(written.error()));
  }
  context.written.note_file(*destination);
  return undo;
}

Result<UndoInfo> remove_file(const step::RemoveFile& s, StepContext& context) {
  auto destination = check_no_link_in_path(context.install, s.target);
  if (!destination) return fail(std::move(destination.error()));
  // A file that is already gone counts as success: no backup is made and before_change isn't
  // called.
  if (!target_exists(*destination)) return undo::None{};
  auto copy = keep_step_backup(*destination, context, s.target);
  if (!copy) return fail(std::move(copy.error()));
  // No bytes are placed by a removal, so the record has no hash.
  UndoInfo undo = undo::RestoreBackup{s.target, copy->string(), std::nullopt};
  if (auto ready = context.before_change(undo); !ready) return fail(std::move(ready.error()));
  // unlink takes away the name itself and doesn't follow a link, which matches the lstat in
  // target_exists.
  if (::unlink(destination->c_str()) != 0) return fail(CoreError::io_errno(display_path(*destination)));
  context.written.note_file(*destination);
  return undo;
}

// Unpacks below the stage folder only; the stage goes with the run, so there is nothing to undo.
Result<UndoInfo> extract(const step::Extract& s, const StepContext& context) {
  auto archive = stage_path(context.stage_dir, s.stage);
  if (!archive) return fail(std::move(archive.error()));
  auto into = stage_path(context.stage_dir, s.into);
  if (!into) return fail(std::move(into.error()));
  if (auto done = extract_archive(*archive, *into); !done) return fail(std::move(done.error()));
  return undo::None{};
}

Result<UndoInfo> backup_program(const step::BackupProgramDir& s, const StepContext& context) {
  // The copy goes to the run's backup folder. This step answers None and never calls
  // before_change, so it adds no undo record of its own.
  if (auto done = backup_program_dir(s.dir, program_copy_dir(context.backup_dir), context.cancel);
      !done) {
    return fail(std::move(done.error()));
  }
  return undo::None{};
}

Result<UndoInfo> install_reaper(const step::RunReaperInstaller& s, StepContext& context) {
  LinuxReaperInstaller installer;
  // The undo record is settled inside run_reaper_installer, so before_change goes in as a
  // callback. The result is kept in `done` rather than returned at once, so that the written
  // location is noted on failure as well.
  auto done = run_reaper_installer(s, context.stage_dir, context.backup_dir, installer, context.cancel,
                                   [&](const UndoInfo& undo) { return context.before_change(undo); });
  // A failed or stopped installer has written too.
  if (auto target = installer.target_for(s.target_dir, s.portable)) context.written.note(*target);
  return done;
}

// One overload per step kind. A new kind in Step needs its own overload here, or std::visit won't
// compile.
struct Dispatch {
  StepContext& context;
  const Step& step;

  Result<UndoInfo> operator()(const step::Download& s) const { return download(s, context); }
  Result<UndoInfo> operator()(const step::Extract& s) const { return extract(s, context); }
  Result<UndoInfo> operator()(const step::RunReaperInstaller& s) const {
    return install_reaper(s, context);
  }
  Result<UndoInfo> operator()(const step::BackupProgramDir& s) const {
    return backup_program(s, context);
  }
  Result<UndoInfo> operator()(const step::PlaceFile& s) const { return place_file(s, context); }
  Result<UndoInfo> operator()(const step::RemoveFile& s) const { return remove_file(s, context); }
  Result<UndoInfo> operator()(const step::IniSet& s) const {
    // INI and key map steps get only the shared edits and the callback, so their changes gather in
    // context.edits instead of being written one file at a time.
    return apply_ini_set(s, context.edits, ahead());
  }
  Result<UndoInfo> operator()(const step::KbScriptAdd& s) const {
    return apply_kb_script_add(s, context.edits, ahead());
  }
  Result<UndoInfo> operator()(const step::KbScriptRemove& s) const {
    return apply_kb_script_remove(s, context.edits, ahead());
  }
  Result<UndoInfo> operator()(const step::RegistryUpsert& s) const {
    return apply_registry_upsert(s, context);
  }
  Result<UndoInfo> operator()(const step::RegistryRemove& s) const {
    return apply_registry_remove(s, context);
  }
  Result<UndoInfo> operator()(const step::ReapackRemote& s) const {
    return apply_reapack_remote(s, context);
  }
  Result<UndoInfo> operator()(const step::StateRecord& s) const {
    return apply_state_record(s, context);
  }
  Result<UndoInfo> operator()(const step::StateRemove& s) const {
    return apply_state_remove(s, context);
  }

 private:
  WriteAhead ahead() const {
    // The lambda captures `this`, so it is valid only while the Dispatch object lives. Handlers
    // may call it during the step but must not keep it for later.
    return [this](const UndoInfo& undo) { return context.before_change(undo); };
  }
};

}  // namespace

Result<fs::path> stage_path(const fs::path& stage_dir, std::string_view stage) {
  auto joined = safe_join(stage_dir, stage);
  // The error from safe_join is replaced by one that names the refused stage entry.
  if (!joined) return fail(CoreError::other(fmt::format("unsafe stage name: {}", stage)));
  return std::move(*joined);
}

bool target_exists(const fs::path& path) {
  struct stat st {};
  // lstat looks at the link itself, so a link whose target is missing still counts as something
  // standing there.
  return ::lstat(path.c_str(), &st) == 0;
}

Result<fs::path> keep_step_backup(const fs::path& destination, const StepContext& context,
                                  std::string_view target) {
  const fs::path copy = step_backup_path(context.backup_dir, target);
  // A target may hold folders, so the copy's parent is created first.
  if (auto made = ensure_dir(copy.parent_path()); !made) return fail(std::move(made.error()));
  // If a run changes the same target twice, the second call answers the existing copy and leaves
  // its bytes alone. Overwriting it would replace the earlier contents with the run's own output.
  if (target_exists(copy)) return copy;
  if (auto copied = copy_file_keeping_times(destination, copy); !copied) {
    return fail(std::move(copied.error()));
  }
  return copy;
}

fs::path step_backup_path(const fs::path& backup_dir, std::string_view target) {
  // The target must be relative: joining an absolute path with `/` would discard `backup_dir`. For
  // example, "Scripts/a.lua" is kept at files/Scripts/a.lua below the backup folder.
  return backup_dir / "files" / fs::path(target);
}

Result<UndoInfo> apply_step(const Step& step, StepContext& context) {
  // The temporary Dispatch lives until the visit returns, which keeps the callbacks made by
  // ahead() valid for the whole step.
  return std::visit(Dispatch{context, step}, step);
}

}  // namespace orvn
