// The steps that edit line files of the resource folder: a key of an INI
// file, script actions of the key map (reaper-kb.ini) and a remote of
// ReaPack's reapack.ini. Their undo records carry the lines and values
// from before the edit. The INI and key map edits are made in the run's
// held files; reapack.ini is written at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "exec/apply_step.hpp"
#include "manager/error.hpp"
#include "manager/install.hpp"
#include "plan/step.hpp"
#include "plan/undo.hpp"

namespace orvn {

Result<UndoInfo> apply_ini_set(const step::IniSet& s, FileEdits& edits, const WriteAhead& write_ahead);
Result<UndoInfo> apply_kb_script_add(const step::KbScriptAdd& s, FileEdits& edits, const WriteAhead& write_ahead);
Result<UndoInfo> apply_kb_script_remove(const step::KbScriptRemove& s, FileEdits& edits,
                                        const WriteAhead& write_ahead);
// reapack.ini is written at once; a copy of it from before the run is kept
// in the step backups, which the undo puts back whole while the file is as
// the run left it.
Result<UndoInfo> apply_reapack_remote(const step::ReapackRemote& s, StepContext& context);

// <resource folder>/reaper-kb.ini
std::filesystem::path key_map_path(const Install& install);

}  // namespace orvn
