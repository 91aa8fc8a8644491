#include "exec/undo.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "exec/apply_step.hpp"
#include "exec/file_edits.hpp"
#include "exec/files.hpp"
#include "exec/program_dir.hpp"
#include "exec/ini.hpp"
#include "exec/journal_files.hpp"
#include "exec/record_steps.hpp"
#include "exec/state.hpp"
#include "exec/step_title.hpp"
#include "manager/durable_write.hpp"
#include "manager/paths.hpp"
#include "reapack_ini.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

constexpr FileWrite kInUndo{Durability::RenameOnly};

enum class Outcome { Reverted, Skipped };

CoreError unsafe_path(std::string_view path) {
  return CoreError::other(fmt::format("unsafe path in journal: {}", path));
}

// `recorded` names `now`, or the same place below a folder the installation
// has since moved from: it ends with `tail` (from "Orvenast/" on) after a "/".
bool names_own_place(std::string_view recorded, const fs::path& now, const fs::path& tail) {
  if (recorded == now.native()) return true;
  const std::string& t = tail.native();
  return recorded.size() > t.size() + 1 && recorded.ends_with(t) && recorded[recorded.size() - t.size() - 1] == '/';
}

fs::path own_backup_tail(std::string_view id) { return fs::path("Orvenast") / "backup" / std::string(id); }

// The record's copy must be the one its own run made for that target, in
// the installation's folder as it stands now.
Result<fs::path> own_copy(const undo::RestoreBackup& r, const Install& install, std::string_view id) {
  const fs::path copy = step_backup_path(work_dir(install) / "backup" / std::string(id), r.target);
  if (!safe_join(work_dir(install) / "backup" / std::string(id) / "files", r.target) ||
      !names_own_place(r.backup, copy, step_backup_path(own_backup_tail(id), r.target))) {
    return fail(unsafe_path(r.backup));
  }
  return copy;
}

// The program folder and its copy that a program_dir_diff record names, as
// they stand now: the installation's own program folder (for a portable one
// moved meanwhile, its folder as it is now) and its run's copy.
struct ProgramPlaces {
  fs::path dir;
  fs::path copy;
};

Result<ProgramPlaces> program_places(const undo::ProgramDirDiff& r, const Install& install, std::string_view id) {
  const fs::path copy = work_dir(install) / "backup" / std::string(id) / "program";
  const fs::path tail = own_backup_tail(id) / "program";
  if (!names_own_place(r.backup, copy, tail)) return fail(unsafe_path(r.backup));
  if (!install.program_dir) return fail(unsafe_path(r.dir));
  if (canonical_plain_path(r.dir) == canonical_plain_path(*install.program_dir)) return ProgramPlaces{*install.program_dir, copy};
  // A portable installation's program folder is its resource folder.
  const std::string_view old_resource =
      std::string_view(r.backup).substr(0, r.backup.size() - std::min(r.backup.size(), tail.native().size() + 1));
  const bool portable = canonical_plain_path(*install.program_dir) == canonical_plain_path(install.resource_dir);
  if (portable && !old_resource.empty() && fs::path(r.dir).lexically_normal() == fs::path(old_resource).lexically_normal()) {
    return ProgramPlaces{*install.program_dir, copy};
  }
  return fail(unsafe_path(r.dir));
}

// What a delete_new or restore_backup record left at its target, as the undo sees it.
struct TargetState {
  fs::path path;
  std::optional<std::string> hash;  // none: absent, or not a regular file
};

Result<TargetState> look_at(const Install& install, std::string_view target) {
  auto path = check_no_link_in_path(install, target);
  if (!path) return fail(std::move(path.error()));
  return TargetState{*path, file_sha256_hex(*path)};
}

bool as_step_left_it(const std::optional<std::string>& hash, const std::optional<std::string>& installed) {
  return installed ? hash == installed : !hash.has_value();
}

class Undo {
 public:
  Undo(const Journal& journal, const Install& install) : journal_(journal), install_(install) {}

  // Every path the records name, resolved before anything changes: an undo
  // that could not be carried out whole does not start.
  Status check_paths() const {
    for (const AppliedStep& applied : journal_.applied) {
      if (auto located = std::visit([&](const auto& record) { return locate(record); }, applied.undo); !located) {
        return located;
      }
    }
    return {};
  }

  UndoResult run() {
    find_conflicts();
    written_.note(install_.resource_dir);
    for (std::size_t i = journal_.applied.size(); i-- > 0;) {
      const AppliedStep& applied = journal_.applied[i];
      current_ = i;
      edits_.begin_step(i);
      Result<Outcome> outcome = revert(applied, i);
      if (!outcome) {
        result_.skipped.push_back(fmt::format("{}: {}", step_title(applied.step), outcome.error().message()));
        failed_ = true;
      } else if (*outcome == Outcome::Reverted) {
        ++result_.reverted;
      } else {
        result_.skipped.push_back(step_title(applied.step));
        conflict_target(applied.undo);
      }
    }
    flush();
    commit_registry();
    return result_;
  }
  bool failed() const { return failed_; }
  Status sync() const { return written_.sync(); }

 private:
  template <class T>
  static Status found(const Result<T>& located) {
    if (!located) return fail(located.error());
    return {};
  }
  Status locate(const undo::DeleteNew& d) const { return found(check_no_link_in_path(install_, d.target)); }
  Status locate(const undo::RestoreBackup& r) const {
    if (auto target = check_no_link_in_path(install_, r.target); !target) return fail(std::move(target.error()));
    return found(own_copy(r, install_, journal_.id));
  }
  Status locate(const undo::IniRestore& r) const { return locate_file(config_file_path(install_, r.file)); }
  Status locate(const undo::KbRemoveLine&) const { return locate_file(config_file_path(install_, "reaper-kb.ini")); }
  Status locate(const undo::KbRestoreLine&) const { return locate_file(config_file_path(install_, "reaper-kb.ini")); }
  Status locate(const undo::RemoteRemove&) const { return locate_file(config_file_path(install_, "reapack.ini")); }
  Status locate(const undo::StateRestore&) const { return locate_file(component_state_path(install_)); }
  Status locate(const undo::ProgramDirDiff& r) const { return found(program_places(r, install_, journal_.id)); }
  template <class Record>
  Status locate(const Record&) const {
    return {};
  }
  // A file the undo reads and writes whole: missing, or a regular file.
  static Status locate_file(const Result<fs::path>& path) {
    if (!path) return fail(path.error());
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return fail(CoreError::io_errno(display_path(*path)));
    }
    if (!S_ISREG(st.st_mode)) {
      return fail(CoreError::io(display_path(*path), std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory
                                                                                             : std::errc::invalid_argument)));
    }
    return {};
  }

  // Targets that someone changed after the change, newest record per target.
  void find_conflicts() {
    std::set<std::string> seen;
    for (auto it = journal_.applied.rbegin(); it != journal_.applied.rend(); ++it) {
      const auto* target = file_target(it->undo);
      if (!target || !seen.insert(*target).second) continue;
      if (const auto* d = std::get_if<undo::DeleteNew>(&it->undo)) {
        auto state = look_at(install_, d->target);
        if (state && state->hash && *state->hash != d->installed_sha256) conflicts_.insert(d->target);
      } else if (const auto* r = std::get_if<undo::RestoreBackup>(&it->undo)) {
        auto state = look_at(install_, r->target);
        if (!state) continue;
        auto copy = own_copy(*r, install_, journal_.id);
        const bool missing_copy = copy && !file_sha256_hex(*copy);
        if (missing_copy || (!as_step_left_it(state->hash, r->installed_sha256) &&
                             !(copy && already_restored(*state, *copy)))) {
          conflicts_.insert(r->target);
        }
      }
    }
  }

  static const std::string* file_target(const UndoInfo& undo) {
    if (const auto* d = std::get_if<undo::DeleteNew>(&undo)) return &d->target;
    if (const auto* r = std::get_if<undo::RestoreBackup>(&undo)) return &r->target;
    return nullptr;
  }
  void conflict_target(const UndoInfo& undo) {
    if (const auto* target = file_target(undo)) conflicts_.insert(*target);
  }

  // A killed undo may have put the copy back already.
  static bool already_restored(const TargetState& state, const fs::path& copy) {
    return state.hash && state.hash == file_sha256_hex(copy);
  }

  Result<Outcome> revert(const AppliedStep& applied, std::size_t index) {
    if (const auto* target = file_target(applied.undo)) {
      // A file a held edit covers is written first, so both see the same bytes.
      if (auto path = safe_join(install_.resource_dir, *target); path && edits_.holds(*path)) flush();
    }
    const bool pending = journal_.pending_from && index >= *journal_.pending_from;
    return std::visit([&](const auto& record) { return revert_one(record, applied.step, pending); }, applied.undo);
  }

  Result<Outcome> revert_one(const undo::None&, const Step&, bool) { return Outcome::Reverted; }

  Result<Outcome> revert_one(const undo::DeleteNew& d, const Step&, bool) {
    auto state = look_at(install_, d.target);
    if (!state) return fail(std::move(state.error()));
    if (!state->hash) return Outcome::Reverted;
    if (*state->hash != d.installed_sha256) return Outcome::Skipped;
    if (::unlink(state->path.c_str()) != 0) return fail(CoreError::io_errno(display_path(state->path)));
    written_.note_file(state->path);
    return Outcome::Reverted;
  }

  Result<Outcome> revert_one(const undo::RestoreBackup& r, const Step&, bool) {
    auto state = look_at(install_, r.target);
    if (!state) return fail(std::move(state.error()));
    auto copy = own_copy(r, install_, journal_.id);
    if (!copy) return fail(std::move(copy.error()));
    struct stat st {};
    if (::lstat(copy->c_str(), &st) != 0) return fail(CoreError::io_errno(display_path(*copy)));
    if (already_restored(*state, *copy)) return Outcome::Reverted;
    if (!as_step_left_it(state->hash, r.installed_sha256)) return Outcome::Skipped;
    auto bytes = read_file_bytes(*copy, kDownloadLimit);
    if (!bytes) return fail(std::move(bytes.error()));
    if (auto written = replace_file_atomically(state->path, *bytes, {Durability::RenameOnly, FileMode::fixed(st.st_mode)});
        !written) {
      return fail(std::move(written.error()));
    }
    written_.note_file(state->path);
    return Outcome::Reverted;
  }

  Result<Outcome> revert_one(const undo::IniRestore& r, const Step&, bool) {
    auto held = edits_.ini(r.file);
    if (!held) return fail(std::move(held.error()));
    const std::optional<std::string> now = ini_get_value(**held, r.section, r.key);
    if (now == r.previous) return Outcome::Reverted;  // taken back already
    if (now != r.written) return Outcome::Skipped;
    // Made again at the flush only while the key still holds what the step wrote.
    HeldEdit<std::string> edit{
        [r](const std::string& text) -> UndoInfo {
          if (ini_get_value(text, r.section, r.key) != r.written) return undo::None{};
          return r;
        },
        [r](std::string& text) {
          if (ini_get_value(text, r.section, r.key) == r.written) text = ini_set_value(text, r.section, r.key, r.previous);
        }};
    return made(edits_.edit_ini(r.file, std::move(edit), {}));
  }

  Result<Outcome> revert_one(const undo::KbRemoveLine& r, const Step& step, bool) {
    const auto key = parse_kb_script_line(r.line);
    const auto* added = std::get_if<step::KbScriptAdd>(&step);
    const std::optional<KbScriptKey> action = added ? key : std::nullopt;
    const std::string script = added ? added->script : std::string();
    // REAPER writes the path of a saved action bare when it has no blanks.
    const auto matching = [r, key, action, script](const KeyMapLines& lines) {
      return lines.matching_lines(r.line, action, [&](const std::string& line) {
        return line == r.line || (key && action && parse_kb_script_line(line) == key &&
                                  kb_line_runs_script(line, key->section, script) && !line.ends_with('"'));
      });
    };
    HeldEdit<KeyMapLines> edit{
        [r, matching](const KeyMapLines& lines) -> UndoInfo {
          if (matching(lines).empty()) return undo::None{};
          return r;
        },
        [matching](KeyMapLines& lines) { lines.remove(matching(lines)); }};
    return made(edits_.edit_key_map(std::move(edit), {}));
  }

  // Every removed line comes back, one that stood twice twice; lines that
  // are back already (an undo killed after its flush) are not added again.
  Result<Outcome> revert_one(const undo::KbRestoreLine& r, const Step&, bool) {
    HeldEdit<KeyMapLines> edit{
        [r](const KeyMapLines& lines) -> UndoInfo {
          if (lines.missing_of(r.lines).empty()) return undo::None{};
          return r;
        },
        [r](KeyMapLines& lines) {
          for (std::string& line : lines.missing_of(r.lines)) lines.append(std::move(line));
        }};
    return made(edits_.edit_key_map(std::move(edit), {}));
  }

  // A held edit made, or one with nothing left to make: reverted either way.
  static Result<Outcome> made(const Result<UndoInfo>& edited) {
    if (!edited) return fail(edited.error());
    return Outcome::Reverted;
  }

  static bool same_release(const RegistryEntry& now, const RegSpec& spec) {
    return now.version == spec.version && now.flags == spec.flags;
  }

  // The undo's one registry connection, opened by its first registry record.
  Result<ReapackRegistry*> registry() {
    if (!registry_) {
      auto opened = open_registry_for_writing(install_.resource_dir);
      if (!opened) return fail(std::move(opened.error()));
      registry_ = std::move(*opened);
    }
    if (auto begun = begin_registry_run(*registry_); !begun) return fail(std::move(begun.error()));
    return &*registry_;
  }

  Result<Outcome> revert_one(const undo::RegistryRestore& r, const Step&, bool) {
    if (!r.written && !r.previous) return Outcome::Reverted;
    auto opened = registry();
    if (!opened) return fail(std::move(opened.error()));
    ReapackRegistry& registry = **opened;
    const RegSpec& key = r.written ? *r.written : *r.previous;
    auto now = find_registry_entry(registry, key.remote, key.category, key.package);
    if (!now) return fail(std::move(now.error()));
    if (r.previous && *now && same_release(**now, *r.previous) &&
        (!r.written || !same_release(**now, *r.written))) {
      return Outcome::Reverted;  // put back already
    }
    if (!r.written) {
      if (*now) return Outcome::Skipped;
    } else if (!*now) {
      return r.previous ? Outcome::Skipped : Outcome::Reverted;
    } else if (!same_release(**now, *r.written)) {
      return Outcome::Skipped;
    } else if (!r.previous) {
      auto removed = registry_remove_entry(registry, key.remote, key.category, key.package);
      if (!removed) return fail(std::move(removed.error()));
      uncommitted_.push_back(current_);
      return Outcome::Reverted;
    }
    auto put = registry_upsert_entry(registry, *r.previous);
    if (!put) return fail(std::move(put.error()));
    uncommitted_.push_back(current_);
    return Outcome::Reverted;
  }

  Result<Outcome> revert_one(const undo::RemoteRemove&, const Step&, bool) {
    auto file = config_file_path(install_, "reapack.ini");
    if (!file) return fail(std::move(file.error()));
    if (!reapack_ini_) {
      auto before = read_file_if_present(step_backup_path(work_dir(install_) / "backup" / journal_.id, "reapack.ini"));
      if (!before) return fail(std::move(before.error()));
      reapack_ini_.emplace(std::move(*before), journal_);
    }
    auto now = read_file_if_present(*file);
    if (!now) return fail(std::move(now.error()));
    auto taken = reapack_ini_->take_back(current_, *now);
    if (!taken) return fail(std::move(taken.error()));
    if (taken->remove_file && ::unlink(file->c_str()) != 0) return fail(CoreError::io_errno(display_path(*file)));
    if (taken->text) {
      if (auto written = replace_file_atomically(*file, *taken->text, kInUndo); !written) {
        return fail(std::move(written.error()));
      }
    }
    if (taken->remove_file || taken->text) written_.note_file(*file);
    return taken->user_line_kept ? Outcome::Skipped : Outcome::Reverted;
  }

  Result<Outcome> revert_one(const undo::ProgramDirRestore&, const Step&, bool) { return Outcome::Skipped; }

  Result<Outcome> revert_one(const undo::ProgramDirDiff& r, const Step&, bool pending) {
    auto places = program_places(r, install_, journal_.id);
    if (!places) return fail(std::move(places.error()));
    const ProgramFolderDiff diff{r.restored, r.created, r.removed, r.polluted};
    written_.note(places->dir);
    // Written ahead of an installer the kill stopped: only the package's
    // own files are taken back, the user's saved since stay.
    auto left = pending && diff == ProgramFolderDiff{}
                    ? restore_package_files(places->dir, places->copy)
                    : restore_program_folder(places->dir, places->copy, diff);
    if (!left) return fail(std::move(left.error()));
    for (const auto& path : *left) result_.skipped.push_back(fmt::format("{}/{}", places->dir.string(), path));
    return left->empty() ? Outcome::Reverted : Outcome::Skipped;
  }

  // The component's files: the paths its state step named.
  static std::vector<std::string> component_files(const undo::StateRestore& r, const Step& step) {
    if (const auto* record = std::get_if<step::StateRecord>(&step)) {
      std::vector<std::string> files;
      for (const FileChecksum& pair : record->files) files.push_back(pair.first);
      return files;
    }
    if (std::holds_alternative<step::StateRemove>(step) && r.previous) return recorded_files(*r.previous);
    return {};
  }

  Result<Outcome> revert_one(const undo::StateRestore& r, const Step& step, bool) {
    const auto files = component_files(r, step);
    if (std::ranges::any_of(files, [&](const std::string& f) { return conflicts_.contains(f); })) {
      return Outcome::Skipped;
    }
    HeldEdit<ComponentStateMap> edit{[r](const ComponentStateMap&) -> UndoInfo { return r; },
                                     [r](ComponentStateMap& state) {
                                       if (r.previous) state[r.component_id] = *r.previous;
                                       else state.erase(r.component_id);
                                     }};
    return made(edits_.edit_state(std::move(edit), {}));
  }

  // The registry records taken back are in the registry once committed;
  // without the commit none of them is.
  void commit_registry() {
    if (!registry_) return;
    auto committed = commit_registry_run(*registry_);
    registry_.reset();
    if (committed) return;
    failed_ = true;
    for (const std::size_t index : uncommitted_) {
      if (result_.reverted > 0) --result_.reverted;
      result_.skipped.push_back(fmt::format("{}: {}", step_title(journal_.applied[index].step), committed.error().message()));
    }
  }

  // Writes the held edits; the records whose edit did not reach its file
  // failed after all, and a value someone else saved meanwhile over what
  // the step wrote is left to them.
  void flush() {
    auto flushed = edits_.flush({}, [this](std::size_t index, const UndoInfo&) -> Status {
      if (std::holds_alternative<undo::IniRestore>(journal_.applied[index].undo)) {
        if (result_.reverted > 0) --result_.reverted;
        result_.skipped.push_back(step_title(journal_.applied[index].step));
      }
      return {};
    });
    if (flushed) return;
    failed_ = true;
    for (const std::size_t index : flushed.error().unwritten) {
      if (result_.reverted > 0) --result_.reverted;
      result_.skipped.push_back(
          fmt::format("{}: {}", step_title(journal_.applied[index].step), flushed.error().error.message()));
    }
  }

  const Journal& journal_;
  const Install& install_;
  WrittenFileSystems written_;
  FileEdits edits_{install_, written_};
  std::size_t current_ = 0;
  // Registry records taken back in the open transaction.
  std::vector<std::size_t> uncommitted_;
  std::optional<ReapackRegistry> registry_;
  // The run's remote steps, replayed on its copy of reapack.ini by the first of their records.
  std::optional<ReapackIniUndo> reapack_ini_;
  std::set<std::string> conflicts_;
  UndoResult result_;
  bool failed_ = false;
};

// The id names the journal's file and its backup folder.
bool plain_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == id.npos && !path_has_nul(id);
}

}  // namespace

Result<UndoResult> undo_last_change(const Journal& journal, const Install& install, const RunEnv& env) {
  if (journal.undone) return fail(CoreError::other("journal already undone"));
  if (journal.backup_pruned) return fail(CoreError::unsupported("backup of this change was pruned"));
  if (const auto pid = running_reaper_pid(install, env)) return fail(reaper_running_error(*pid));
  if (!plain_id(journal.id)) return fail(unsafe_path(journal.id));
  const std::vector<Journal> journals = load_journals(install);
  const Journal* newest = newest_undoable(journals);
  const bool listed = std::ranges::any_of(journals, [&](const Journal& j) { return j.id == journal.id; });
  if (newest && newest->id != journal.id && listed) {
    return fail(CoreError::unsupported("only the most recent change can be undone"));
  }
  Undo undo(journal, install);
  if (auto located = undo.check_paths(); !located) return fail(std::move(located.error()));
  UndoResult result = undo.run();
  if (auto synced = undo.sync(); !synced) return fail(std::move(synced.error()));
  // A failed undo leaves the journal as it is, side file and all: it still
  // says which steps may not have happened, and a second try finishes.
  if (undo.failed()) return result;
  Journal after = journal;
  after.undone = true;
  if (auto written = write_journal_file(journal_path(install, journal.id), journal_json(after), Durability::Synced);
      !written) {
    return fail(std::move(written.error()));
  }
  return result;
}

}  // namespace orvn
