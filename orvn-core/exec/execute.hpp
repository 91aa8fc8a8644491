// Carrying out a computed plan against one installation: the run's name
// (its journal id), the downloads, every step in plan order with its undo
// record kept in the run's journal, and the pruning of older step backups.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "exec/progress.hpp"
#include "manager/cancel.hpp"
#include "manager/error.hpp"
#include "manager/install.hpp"
#include "net/client.hpp"
#include "plan/journal.hpp"
#include "plan/plan.hpp"

namespace orvn {

// What a run asks of the machine beyond its files; tests give their own.
struct RunEnv {
  const CancelFlag* cancel = &process_cancel_flag();
  // The process id of REAPER running from the program folder, if any.
  std::function<std::optional<std::uint32_t>(const std::filesystem::path&)> reaper_running;
  // For tests: called with a step's index once it ran, before it is settled
  // in the journal (a kill there is a kill between a change and its record;
  // for a held step, between its record and the flush that writes it), and
  // with the step count once the held edits are written at the end.
  std::function<void(std::size_t)> after_step;
};

// The REAPER of the installation's program folder that runs now; never one
// for an installation without a program folder.
std::optional<std::uint32_t> running_reaper_pid(const Install& install, const RunEnv& env);
// ReaperRunning "pid {}": REAPER must be closed first.
CoreError reaper_running_error(std::uint32_t pid);

// The id of a run started at `time`: YYYYMMDD-HHMMSS-mmm-pppp-cc (milliseconds,
// low 16 bits of the process id, low 8 bits of `counter`), so byte order is
// start order.
std::string make_journal_id(std::chrono::system_clock::time_point time, std::uint64_t counter);

// Refuses to start while REAPER of the installation runs. Reports the
// journal id once the stage folder exists, then each step before it starts
// (the download pool's lines with index 0), and "Done" at the end; all
// callbacks run on the calling thread. A step's undo record is in the
// journal before the step changes anything (downloads and extractions are
// not recorded); the journal file exists from the first recorded step on
// and is written whole once more when the run ends; the run then syncs the
// file systems it wrote and writes that last journal flushed. The key map,
// INI files and component state are edited in memory, and the registry is
// written in one open transaction; both are written (the registry
// committed) before any step that touches those files or reads the program
// folder, and at the end, their steps held in the journal until then; the
// journal is synced before the first of those writes and before the
// installer's first file, so that what outlasts a power cut is listed. A
// cancel (polled before each step), a REAPER started before a step that
// edits its files or before its files are written, or a failed step ends
// the run early with that error, the recorded steps left undoable; a run
// that ends before its first recorded step keeps its journal, with no step
// and marked undone, and no step backups. Only a run refused before its
// journal id is reported writes nothing. A complete run keeps
// the step backups of the newest `keep_backups` runs besides its own.
Result<Journal> execute_plan(const Plan& plan, const Install& install, HttpClient& client,
                             const ProgressFn& on_progress,
                             const std::function<void(const std::string&)>& on_journal_id,
                             std::uint32_t keep_backups, const RunEnv& env = {});

// Deletes the step-backup folders of `install` beyond the newest `keep`
// (and `current`, always kept). Each journal is marked pruned before its
// folder goes; a journal that cannot be marked keeps its folder, and a
// folder that cannot be deleted stops the pruning.
void prune_step_backups(const Install& install, std::uint32_t keep, std::string_view current);

}  // namespace orvn
