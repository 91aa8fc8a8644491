#include "exec/config_steps.hpp"

#include <algorithm>

#include "exec/files.hpp"
#include "exec/ini.hpp"
#include "reapack_ini.hpp"

namespace orvn {

namespace fs = std::filesystem;

Result<UndoInfo> apply_ini_set(const step::IniSet& s, FileEdits& edits, const WriteAhead& write_ahead) {
  auto text = edits.ini(s.file);
  if (!text) return fail(std::move(text.error()));
  std::optional<std::string> previous = ini_get_value(**text, s.section, s.key);
  UndoInfo undo = undo::IniRestore{s.file, s.section, s.key, std::move(previous), s.value};
  if (auto ready = write_ahead(undo); !ready) return fail(std::move(ready.error()));
  **text = ini_set_value(**text, s.section, s.key, s.value);
  return undo;
}

Result<UndoInfo> apply_kb_script_add(const step::KbScriptAdd& s, FileEdits& edits, const WriteAhead& write_ahead) {
  auto key_map = edits.key_map();
  if (!key_map) return fail(std::move(key_map.error()));
  if ((*key_map)->has_action(KbScriptKey{s.section_id, s.command_id})) return undo::None{};
  std::string added = kb_script_line(s.section_id, s.command_id, s.script);
  UndoInfo undo = undo::KbRemoveLine{added};
  if (auto ready = write_ahead(undo); !ready) return fail(std::move(ready.error()));
  (*key_map)->append(std::move(added));
  return undo;
}

Result<UndoInfo> apply_kb_script_remove(const step::KbScriptRemove& s, FileEdits& edits,
                                        const WriteAhead& write_ahead) {
  auto key_map = edits.key_map();
  if (!key_map) return fail(std::move(key_map.error()));
  // Found first and taken out only once the record is written.
  const std::vector<std::size_t> found = (*key_map)->script_lines(s.section_id, s.script);
  if (found.empty()) return undo::None{};
  UndoInfo undo = undo::KbRestoreLine{(*key_map)->lines_at(found)};
  if (auto ready = write_ahead(undo); !ready) return fail(std::move(ready.error()));
  (*key_map)->remove(found);
  return undo;
}

fs::path key_map_path(const Install& install) { return install.resource_dir / "reaper-kb.ini"; }

Result<UndoInfo> apply_reapack_remote(const step::ReapackRemote& s, StepContext& context) {
  auto file = config_file_path(context.install, "reapack.ini");
  if (!file) return fail(std::move(file.error()));
  // The undo tells the file from before the run by its copy, and no copy
  // by there having been no file: a file that was there gets its copy
  // before the run first changes it, and one the run made gets none.
  if (!context.made_reapack_ini && target_exists(*file)) {
    if (auto copy = keep_step_backup(*file, context, "reapack.ini"); !copy) return fail(std::move(copy.error()));
  }
  std::optional<UndoInfo> undo;
  auto changed = edit_reapack_ini(*file, s.name, s.url,
                                  [&](const std::optional<std::string>& before, const RemoteEdit& edit) {
                                    context.made_reapack_ini = context.made_reapack_ini || !before;
                                    // A line in a file the step makes replaces none of the user's.
                                    undo = undo::RemoteRemove{s.name, before ? edit.previous : std::nullopt,
                                                              edit.written};
                                    return context.before_change(*undo);
                                  });
  if (!changed) return fail(std::move(changed.error()));
  if (!*changed) return undo::None{};
  return std::move(*undo);
}

}  // namespace orvn
