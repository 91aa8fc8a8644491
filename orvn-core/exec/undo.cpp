#include "exec/undo.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "exec/apply_step.hpp"
#include "exec/config_steps.hpp"
#include "exec/files.hpp"
#include "exec/program_dir.hpp"
#include "exec/ini.hpp"
#include "exec/journal_files.hpp"
#include "exec/record_steps.hpp"
#include "exec/state.hpp"
#include "exec/step_title.hpp"
#include "manager/paths.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

constexpr FileWrite kInUndo{Durability::RenameOnly, std::nullopt};

enum class Outcome { Reverted, Skipped };

CoreError unsafe_path(std::string_view path) {
  return CoreError::other(fmt::format("unsafe path in journal: {}", path));
}

// The record's copy must be the one its own run made for that target.
Result<fs::path> own_copy(const undo::RestoreBackup& r, const Install& install, std::string_view id) {
  const fs::path copy = step_backup_path(work_dir(install) / "backup" / id, r.target);
  if (r.backup != copy.string() || !safe_join(work_dir(install) / "backup" / id / "files", r.target)) {
    return fail(unsafe_path(r.backup));
  }
  return copy;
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

  UndoResult run() {
    find_conflicts();
    for (auto it = journal_.applied.rbegin(); it != journal_.applied.rend(); ++it) {
      const std::string title = step_title(it->step);
      Result<Outcome> outcome = revert(*it);
      if (!outcome) {
        result_.skipped.push_back(fmt::format("{}: {}", title, outcome.error().message()));
        failed_ = true;
      } else if (*outcome == Outcome::Reverted) {
        ++result_.reverted;
      } else {
        result_.skipped.push_back(title);
        conflict_target(it->undo);
      }
    }
    return result_;
  }
  bool failed() const { return failed_; }

 private:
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

  Result<Outcome> revert(const AppliedStep& applied) {
    return std::visit([&](const auto& record) { return revert_one(record, applied.step); }, applied.undo);
  }

  Result<Outcome> revert_one(const undo::None&, const Step&) { return Outcome::Reverted; }

  Result<Outcome> revert_one(const undo::DeleteNew& d, const Step&) {
    auto state = look_at(install_, d.target);
    if (!state) return fail(std::move(state.error()));
    if (!state->hash) return Outcome::Reverted;
    if (*state->hash != d.installed_sha256) return Outcome::Skipped;
    if (::unlink(state->path.c_str()) != 0) return fail(CoreError::io_errno(display_path(state->path)));
    return Outcome::Reverted;
  }

  Result<Outcome> revert_one(const undo::RestoreBackup& r, const Step&) {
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
    if (auto written = replace_file_atomically(state->path, *bytes, {Durability::RenameOnly, st.st_mode & 07777});
        !written) {
      return fail(std::move(written.error()));
    }
    return Outcome::Reverted;
  }

  Result<Outcome> revert_one(const undo::IniRestore& r, const Step&) {
    auto file = check_no_link_in_path(install_, r.file);
    if (!file) return fail(std::move(file.error()));
    TextFile text = read_text_file(*file).value_or(TextFile{});
    const std::optional<std::string> now = ini_get_value(text.text, r.section, r.key);
    if (now == r.previous) return Outcome::Reverted;  // taken back already
    if (now != r.written) return Outcome::Skipped;
    const std::string edited = ini_set_value(text.text, r.section, r.key, r.previous);
    if (auto written = replace_file_atomically(*file, encode_text_file(edited, text.single_byte), kInUndo);
        !written) {
      return fail(std::move(written.error()));
    }
    return Outcome::Reverted;
  }

  // Reads reaper-kb.ini, lets `edit` change its lines, writes it back.
  template <class Edit>
  Result<Outcome> edit_key_map(Edit edit) {
    const fs::path file = key_map_path(install_);
    auto text = read_text_file(file);
    if (!text) return fail(std::move(text.error()));
    TextLines lines = split_text_lines(text->text);
    edit(lines.lines);
    if (auto written =
            replace_file_atomically(file, encode_text_file(join_text_lines(lines), text->single_byte), kInUndo);
        !written) {
      return fail(std::move(written.error()));
    }
    return Outcome::Reverted;
  }

  Result<Outcome> revert_one(const undo::KbRemoveLine& r, const Step& step) {
    const auto key = parse_kb_script_line(r.line);
    const auto* added = std::get_if<step::KbScriptAdd>(&step);
    // REAPER writes the path of a saved action bare when it has no blanks.
    const auto same_action = [&](const std::string& line) {
      return line == r.line || (key && added && parse_kb_script_line(line) == key &&
                                kb_line_runs_script(line, key->section, added->script) &&
                                !line.ends_with('"'));
    };
    return edit_key_map([&](std::vector<std::string>& lines) { std::erase_if(lines, same_action); });
  }

  Result<Outcome> revert_one(const undo::KbRestoreLine& r, const Step&) {
    return edit_key_map([&](std::vector<std::string>& lines) {
      for (const std::string& line : r.lines) {
        if (std::ranges::find(lines, line) == lines.end()) lines.push_back(line);
      }
    });
  }

  static bool same_release(const RegistryEntry& now, const RegSpec& spec) {
    return now.version == spec.version && now.flags == spec.flags;
  }

  Result<Outcome> revert_one(const undo::RegistryRestore& r, const Step&) {
    if (!r.written && !r.previous) return Outcome::Reverted;
    auto registry = open_registry_for_writing(install_.resource_dir);
    if (!registry) return fail(std::move(registry.error()));
    const RegSpec& key = r.written ? *r.written : *r.previous;
    auto now = find_registry_entry(*registry, key.remote, key.category, key.package);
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
      auto removed = registry_remove_entry(*registry, key.remote, key.category, key.package);
      if (!removed) return fail(std::move(removed.error()));
      return Outcome::Reverted;
    }
    auto put = registry_upsert_entry(*registry, *r.previous);
    if (!put) return fail(std::move(put.error()));
    return Outcome::Reverted;
  }

  Result<Outcome> revert_one(const undo::RemoteRemove& r, const Step&) {
    const fs::path file = install_.resource_dir / "reapack.ini";
    auto bytes = read_file_if_present(file);
    std::string text = bytes && *bytes && is_valid_utf8(**bytes) ? std::move(**bytes) : std::string();
    TextLines lines = split_text_lines(text);
    const auto names_remote = [&](const std::string& line, std::string_view whole) {
      const std::string_view t = trim_unicode_white_space(line);
      const std::size_t eq = t.find('=');
      if (eq == t.npos) return false;
      const std::string_view value = t.substr(eq + 1);
      return value.substr(0, value.find('|')) == r.name && trim_end(line) == trim_end(whole);
    };
    const auto found = std::ranges::find_if(lines.lines, [&](const std::string& l) { return names_remote(l, r.written); });
    if (found == lines.lines.end()) {
      const bool gone = r.previous ? std::ranges::any_of(lines.lines, [&](const std::string& l) {
        return names_remote(l, *r.previous);
      }) : !reapack_ini_value(install_.resource_dir, r.name);
      return gone ? Outcome::Reverted : Outcome::Skipped;
    }
    if (r.previous) *found = *r.previous;
    else lines.lines.erase(found);
    if (auto written = replace_file_atomically(file, join_text_lines(lines), kInUndo); !written) {
      return fail(std::move(written.error()));
    }
    return Outcome::Reverted;
  }

  static std::string_view trim_end(std::string_view text) {
    const std::string_view trimmed = trim_unicode_white_space(text);
    return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
  }

  Result<Outcome> revert_one(const undo::ProgramDirRestore&, const Step&) { return Outcome::Skipped; }

  Result<Outcome> revert_one(const undo::ProgramDirDiff& r, const Step&) {
    if (!install_.program_dir ||
        canonical_plain_path(r.dir) != canonical_plain_path(*install_.program_dir)) {
      return fail(unsafe_path(r.dir));
    }
    if (r.backup != (work_dir(install_) / "backup" / journal_.id / "program").string()) {
      return fail(unsafe_path(r.backup));
    }
    auto left = restore_program_folder(r.dir, r.backup,
                                       {r.restored, r.created, r.removed, r.polluted});
    if (!left) return fail(std::move(left.error()));
    for (const auto& path : *left) result_.skipped.push_back(fmt::format("{}/{}", r.dir, path));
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

  Result<Outcome> revert_one(const undo::StateRestore& r, const Step& step) {
    const auto files = component_files(r, step);
    if (std::ranges::any_of(files, [&](const std::string& f) { return conflicts_.contains(f); })) {
      return Outcome::Skipped;
    }
    auto state = load_component_state_for_apply(install_);
    if (!state) return fail(std::move(state.error()));
    if (r.previous) (*state)[r.component_id] = *r.previous;
    else state->erase(r.component_id);
    if (auto saved = save_component_state(install_, *state, Durability::RenameOnly); !saved) {
      return fail(std::move(saved.error()));
    }
    return Outcome::Reverted;
  }

  const Journal& journal_;
  const Install& install_;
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
  UndoResult result = undo.run();
  Journal after = journal;
  after.undone = !undo.failed();
  if (auto synced = sync_file_system(install.resource_dir); !synced) return fail(std::move(synced.error()));
  if (auto written = write_journal_file(journal_path(install, journal.id), journal_json(after), Durability::Synced);
      !written) {
    return fail(std::move(written.error()));
  }
  return result;
}

}  // namespace orvn
