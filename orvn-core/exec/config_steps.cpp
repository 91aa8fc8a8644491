/*
 * Turns four kinds of configuration step into edits, each answering the undo record that reverses
 * it. The INI and key map steps hand FileEdits a pair of functions, one deriving the undo record
 * from the current content and one changing it. The reapack.ini step bypasses the held files: it
 * keeps a copy where one is due, then edits the file directly and announces its undo record from
 * inside that edit.
 */
#include "exec/config_steps.hpp"

#include <algorithm>

#include "exec/files.hpp"
#include "exec/ini.hpp"
#include "reapack_ini.hpp"

namespace orvn {

namespace fs = std::filesystem;

Result<UndoInfo> apply_ini_set(const step::IniSet& s, FileEdits& edits, const WriteAhead& write_ahead) {
  // Both functions own a copy of the step, because a held edit can be applied again at the flush,
  // to text another program saved meanwhile.
  HeldEdit<std::string> edit{
      [s](const std::string& text) -> UndoInfo {
        return undo::IniRestore{s.file, s.section, s.key, ini_get_value(text, s.section, s.key), s.value};
      },
      [s](std::string& text) { text = ini_set_value(text, s.section, s.key, s.value); }};
  return edits.edit_ini(s.file, std::move(edit), write_ahead);
}

Result<UndoInfo> apply_kb_script_add(const step::KbScriptAdd& s, FileEdits& edits, const WriteAhead& write_ahead) {
  const KbScriptKey key{s.section_id, s.command_id};
  HeldEdit<KeyMapLines> edit{
      [key, line = kb_script_line(s.section_id, s.command_id, s.script)](const KeyMapLines& lines) -> UndoInfo {
        // The key is section and command id only, so an action already there stays even if it
        // names another script. Both functions make this same test; otherwise the undo could
        // remove a line the step never added.
        if (lines.has_action(key)) return undo::None{};
        return undo::KbRemoveLine{line};
      },
      [key, line = kb_script_line(s.section_id, s.command_id, s.script)](KeyMapLines& lines) {
        if (!lines.has_action(key)) lines.append(line);
      }};
  return edits.edit_key_map(std::move(edit), write_ahead);
}

Result<UndoInfo> apply_kb_script_remove(const step::KbScriptRemove& s, FileEdits& edits,
                                        const WriteAhead& write_ahead) {
  HeldEdit<KeyMapLines> edit{
      [s](const KeyMapLines& lines) -> UndoInfo {
        const std::vector<std::size_t> found = lines.script_lines(s.section_id, s.script);
        if (found.empty()) return undo::None{};
        return undo::KbRestoreLine{lines.lines_at(found)};
      },
      [s](KeyMapLines& lines) { lines.remove(lines.script_lines(s.section_id, s.script)); }};
  return edits.edit_key_map(std::move(edit), write_ahead);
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
                                    // Once true it stays true: a second remote step finds the file
                                    // the first one made, and must not back it up as the user's.
                                    context.made_reapack_ini = context.made_reapack_ini || !before;
                                    // A line in a file the step makes replaces none of the user's.
                                    undo = undo::RemoteRemove{s.name, before ? edit.previous : std::nullopt,
                                                              edit.written};
                                    return context.before_change(*undo);
                                  });
  if (!changed) return fail(std::move(changed.error()));
  // Without a change `undo` may be empty; the dereference below relies on the callback having
  // filled it.
  if (!*changed) return undo::None{};
  context.written.note_file(*file);
  return std::move(*undo);
}

}  // namespace orvn
