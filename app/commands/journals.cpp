// The journals of an installation, newest first with the one change that
// can be undone marked, and the undo of that change.
#include <algorithm>

#include "args.hpp"
#include "catalog_gate.hpp"
#include "commands/commands.hpp"
#include "exec/journal_files.hpp"
#include "exec/undo.hpp"
#include "guarded.hpp"
#include "install_views.hpp"
#include "operation_records.hpp"
#include "plan_registry.hpp"
#include "records.hpp"

namespace orvn::app::commands {

namespace {

// Expects the caller to hold the run claim. The journals are loaded again here instead of relying
// on the list the pages last saw, so an id that has since gone is answered as not found.
std::expected<UndoResult, ApiError> undo_task(Shared& st, const Install& install,
                                              const std::string& journal_id) {
  const std::vector<Journal> journals = load_journals(install);
  // The iterator points into the local vector, which therefore has to live until the undo has
  // returned.
  auto journal = std::ranges::find(journals, journal_id, &Journal::id);
  if (journal == journals.end()) return std::unexpected(not_found_error("journal"));
  // Undoing a remote added to reapack.ini changes the repository list,
  // whether or not every record came back.
  auto result = invalidating_on_repo_change(st, [&] { return undo_last_change(*journal, install); });
  if (!result) return std::unexpected(to_api_error(result.error()));
  return std::move(*result);
}

}  // namespace

void list_journals(Request& r, const CommandEnv&) {
  auto args = read_args(r, required<std::string>("installId"));
  if (!args) return;
  auto install = find_install(std::get<0>(*args));
  if (!install) return r.answer(install.error());
  const std::vector<Journal> journals = load_journals(*install);
  // Points into the vector above, so the vector must not change before the loop ends.
  const Journal* newest = newest_undoable(journals);
  std::vector<JournalSummary> summaries;
  summaries.reserve(journals.size());
  // The mark compares addresses, not ids, so j must stay a reference: a copy would never match.
  // With three journals and newest at the second, the marks are false, true, false; a null newest
  // marks none.
  for (const Journal& j : journals) summaries.push_back(journal_summary(j, &j == newest));
  r.answer(ok_record(summaries));
}

void undo_journal(Request& r, const CommandEnv& env) {
  auto args = read_args(r, required<std::string>("installId"), required<std::string>("journalId"));
  if (!args) return;
  const auto& [install_id, journal_id] = *args;
  auto install = find_install(install_id);
  if (!install) return r.answer(install.error());
  // Claimed before the journals are read, so the change picked for undoing is chosen and undone
  // under one claim.
  auto claim = claim_run(env.st, *install, FolderUse::MustExist, kPlanRunning);
  if (!claim) return r.answer(claim.error());
  auto result = run_guarded([&] { return undo_task(env.st, *install, journal_id); });
  { RunClaim released = std::move(*claim); }
  // Answered only once the block above has given the claim up, so pages that start another run on
  // receiving the answer do not find this one still holding it.
  answer_result(r, result);
}

}  // namespace orvn::app::commands
