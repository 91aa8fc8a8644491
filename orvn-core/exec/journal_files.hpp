// Where an installation's journals live and how a running apply keeps its
// journal file current.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "exec/files.hpp"
#include "manager/install.hpp"
#include "plan/journal.hpp"

namespace orvn {

// <resource folder>/Orvenast, the program's working folder in an installation.
std::filesystem::path work_dir(const Install& install);
// <resource folder>/Orvenast/journal/<id>.json
std::filesystem::path journal_path(const Install& install, std::string_view id);

// The journal file's text: pretty JSON with the record's key order.
std::string journal_json(const Journal& journal);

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

// The journal of a running apply, rewritten whole after every step. Each
// applied step is serialised once, when it is added, so a rewrite costs one
// buffer write however long the run is.
class JournalWriter {
 public:
  JournalWriter(std::filesystem::path file, Journal head);

  void append(AppliedStep applied);
  const Journal& journal() const { return journal_; }
  // For the flags; the applied steps change only through append().
  Journal& flags() { return journal_; }

  // Exactly journal_json(journal()).
  std::string text() const;
  Status write(Durability durability) const;

 private:
  std::filesystem::path file_;
  Journal journal_;
  std::vector<std::string> pieces_;  // each applied step, indented for its place in the file
  std::size_t pieces_size_ = 0;
};

}  // namespace orvn
