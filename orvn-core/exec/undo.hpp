// Taking back the newest change of an installation: the undo records of its
// journal replayed from the last applied step to the first. What someone
// changed after the change is left alone and reported, never overwritten.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exec/execute.hpp"
#include "manager/error.hpp"
#include "manager/install.hpp"
#include "plan/journal.hpp"

namespace orvn {

struct UndoResult {
  std::uint64_t reverted = 0;         // records carried out, those of kind none included
  std::vector<std::string> skipped;   // a step's title (left alone) or "title: error" (failed)
  bool operator==(const UndoResult&) const = default;
};

// Refuses a journal already undone ("journal already undone"), one whose
// backups were pruned, a running REAPER of the installation, and a journal
// that is not the newest undoable one. Every path and file the records name
// is checked before anything changes. Every record is tried; the journal is
// marked undone and rewritten only when none failed (else left as it is, so
// a second try can finish the work). A record already taken back by an undo
// that was killed counts as reverted. Files are renamed into place
// unflushed; every file system written is synced once before the journal is
// written. Paths a journal names are checked, as anyone may edit a journal:
// targets must lie below the resource folder, copies must be the run's own.
// `env.cancel` is not read: an undo once started runs to its end.
Result<UndoResult> undo_last_change(const Journal& journal, const Install& install,
                                    const RunEnv& env = {});

}  // namespace orvn
