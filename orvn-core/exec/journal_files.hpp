// Where an installation's journals live and how a running apply keeps its
// journal file current.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/files.hpp"
#include "manager/durable_write.hpp"
#include "manager/install.hpp"
#include "manager/unique_fd.hpp"
#include "plan/journal.hpp"

namespace orvn {

// <resource folder>/Orvenast, the program's working folder in an installation.
std::filesystem::path work_dir(const Install& install);
// <resource folder>/Orvenast/journal/<id>.json
std::filesystem::path journal_path(const Install& install, std::string_view id);

// The journal file's text: pretty JSON with the record's key order.
std::string journal_json(const Journal& journal);

// <journal file>.steps: the steps a running apply recorded after its last
// whole write of the journal, one compact JSON line each, carrying the step's
// index in the applied list. A step is written there before it changes
// anything: as pending with the index of the first step of its group (the
// steps that one change makes together), which any later line settles; or
// as held, when the run makes its change in memory (a configuration file's
// edit, a registry write inside the run's open transaction), which only a
// line {"flushed":N} settles, once the run wrote what it held for the steps
// below N. A line for a step that is still pending or held replaces its
// record (an installer's comparison is known only once it ran; an edit made
// again on a file another program saved meanwhile may need another record).
std::filesystem::path side_file_path(const std::filesystem::path& journal_file);

// Adds to `journal` the side file's lines that continue its applied list, in
// order, sets `pending_from` when the last group is still pending and
// `held` to the held steps no flushed line settled. Lines
// for steps the journal already holds are skipped (a kill between a journal
// rewrite and the side file's removal leaves them); the fold stops at the
// first line that does not parse or leaves a gap, which drops a torn last
// line.
void fold_side_steps(Journal& journal, std::string_view side);

// A journal file with its side file folded in; nothing when the journal is
// missing or does not parse. A side file that is not a plain file is ignored.
std::optional<Journal> load_journal_file(const std::filesystem::path& file);

// Every journal of the installation, newest first (ids in descending byte
// order). Only regular files named "<id>.json" whose content parses and
// carries that same id count: a left-over temporary copy or a file naming
// another journal's id is never taken for a journal. Never fails; a missing
// or unreadable folder lists nothing.
std::vector<Journal> load_journals(const Install& install);

// The journal an undo may take back: the first of `journals` (newest first)
// that is not undone, not pruned and has an applied step; null when none is.
const Journal* newest_undoable(const std::vector<Journal>& journals);

// A plain folder of a listing: links to folders are not.
bool backup_dir_filter(const std::filesystem::directory_entry& entry);

// Writes the journal whole, then removes its side file: the journal holds
// every step the side file held, so a kill between the two loses nothing.
Status write_journal_file(const std::filesystem::path& file, std::string_view text, Durability durability);

// The journal of a running apply. Rewriting it whole after every step would
// cost time and bytes quadratic in the run's length, so a step is one line
// appended to the side file, and the journal is rewritten (emptying the side
// file) only when the side file has outgrown it: the bytes written stay
// within a small multiple of the final journal. Each applied step is
// serialised once, when it is added, so a rewrite costs one buffer write.
//
// What undo needs of a change is on disk before the change is made: a step
// that changes something is written ahead as pending, then settled once its
// change is made, or dropped when it failed (a failed step changed nothing).
// A step whose change the run holds in memory stays held until the run
// reports it written (flushed). The journal file itself exists from the
// first step written on; its whole writes hold settled steps only, so none
// is made while a step is held.
//
// Lines are written without a flush of their own: a run has thousands of
// steps, and a flush each would cost more than the run. Before the run
// makes a held change durable (a commit, a held file renamed into place) it
// asks for sync_ahead(), so that a power cut then finds every record of it.
class JournalWriter {
 public:
  JournalWriter(std::filesystem::path file, Journal head);

  void append(AppliedStep applied);
  // Puts the steps on disk as pending (held: their change is held in
  // memory), without fsync, before their change.
  Status write_ahead(std::vector<AppliedStep> steps, bool held = false);
  // The pending steps happened; `final_undo` (one per step, or none to keep
  // what was written ahead) replaces a record that the change completed.
  Status settle(std::vector<UndoInfo> final_undo = {});
  // The pending steps did not happen.
  void drop_pending() { pending_.clear(); }
  bool has_pending() const { return !pending_.empty(); }
  // A held step's change needs another record, put on disk before the change.
  Status amend(std::size_t index, UndoInfo undo);
  // What was held is written, but for the steps at `unwritten`, which never
  // happened and leave the journal; the journal then holds settled steps only.
  Status flushed(std::vector<std::size_t> unwritten = {});
  // A step that changed nothing undo needs (or whose change is beyond undo):
  // appended and put on disk after it ran.
  Status record(AppliedStep applied);
  const Journal& journal() const { return journal_; }
  // For the flags; the applied steps change only through append() and record().
  Journal& flags() { return journal_; }
  // Whether a journal file was written.
  bool on_disk() const { return on_disk_; }
  // Puts on disk what was written since the last call: the side file's
  // lines, a whole journal written meanwhile, and their names in the
  // journal folder. A failure is answered again by every later call, as a
  // flush that failed once may answer success for pages it dropped.
  Status sync_ahead();

  // Exactly journal_json(journal()).
  std::string text() const;
  // The whole journal; the side file is removed.
  Status write(Durability durability);
  // Every byte written to the journal and its side file so far.
  std::uint64_t bytes_written() const { return bytes_written_; }

 private:
  Status append_side_lines(std::string_view lines);
  // The whole journal once, and again when the side file has outgrown it,
  // unless a step is held.
  Status rewrite_if_due();
  // The step's piece of the journal text.
  static std::string piece_of(const AppliedStep& applied);

  std::filesystem::path file_;
  Journal journal_;
  std::vector<AppliedStep> pending_;  // written ahead, not yet settled
  bool pending_held_ = false;
  std::vector<std::size_t> held_;  // settled in memory, not yet written by the run
  bool on_disk_ = false;
  std::vector<std::string> pieces_;  // each applied step, indented for its place in the file
  std::size_t pieces_size_ = 0;
  UniqueFd side_{-1};
  std::uint64_t journal_size_ = 0;  // of the last whole write
  std::uint64_t side_size_ = 0;
  std::uint64_t bytes_written_ = 0;
  // What sync_ahead has yet to flush.
  bool side_unsynced_ = false;
  bool whole_unsynced_ = false;
  bool names_unsynced_ = false;
  std::optional<CoreError> sync_failure_;
};

}  // namespace orvn
