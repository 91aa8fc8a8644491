// The files a run of steps edits entry by entry: the key map
// (reaper-kb.ini), INI files and the component state (state.json). Each is
// read when a step first needs it, edited in memory by every later step,
// and written once when the run flushes: an update of a few thousand
// packages would otherwise rewrite a key map of hundreds of kilobytes and a
// state file of as much thousands of times.
//
// Until the flush these edits are not on disk. The caller writes each
// edit's undo record ahead of it and keeps it marked held in the journal
// until the flush has written the file, so a killed run's journal says
// which edits may not have happened; the undo of such a record looks at
// what the file holds.
//
// An edit is kept as well as made, so that it can be made again: REAPER on
// exit or the user's editor may save one of these files while a run holds
// it. At the flush, a file whose stamp changed since it was read is read
// again and every edit is made anew on what it holds now, so the other
// writer's change survives. Where an edit's undo record comes out
// different on the new content (the other writer changed the same key,
// line or entry), the flush hands the new record to the caller before the
// file is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "exec/files.hpp"
#include "exec/ini.hpp"
#include "exec/state.hpp"
#include "manager/durable_write.hpp"
#include "manager/error.hpp"
#include "manager/file_stamp.hpp"
#include "manager/install.hpp"
#include "plan/undo.hpp"

namespace orvn {

// Where the edits of a configuration file of the resource folder's top
// (reaper.ini, reaper-kb.ini, reaper-menu.ini, reapack.ini) are written:
// the file itself, or for a link to a regular file the file it points to,
// so that a file kept in a dotfiles folder stays linked. Any other file, or
// a folder on the way, must not be a link. Refusals as check_no_link_in_path.
Result<std::filesystem::path> config_file_path(const Install& install, std::string_view target);

// The key map's lines, with indexes that find a script's lines without
// reading every line for every step. Removed lines keep their place until
// the lines are written, so the file keeps its order.
class KeyMapLines {
 public:
  explicit KeyMapLines(TextLines text);

  // Whether a live script line registers this action.
  bool has_action(const KbScriptKey& key) const;
  // The lines of `wanted`, in its order, beyond those live lines already
  // give: a line `wanted` holds twice and the file once comes once.
  std::vector<std::string> missing_of(const std::vector<std::string>& wanted) const;
  void append(std::string line);
  // The live lines, in file order, of `section` that run `script`.
  std::vector<std::size_t> script_lines(std::uint32_t section, std::string_view script) const;
  // The live lines, in file order, that are exactly `exact` or register
  // `action` and that `wanted` accepts.
  std::vector<std::size_t> matching_lines(std::string_view exact, const std::optional<KbScriptKey>& action,
                                          const std::function<bool(const std::string&)>& wanted) const;
  std::vector<std::string> lines_at(const std::vector<std::size_t>& found) const;
  void remove(const std::vector<std::size_t>& found);

  TextLines text() const;

 private:
  void index(std::size_t at);
  // The live ones among `candidates` that `wanted` accepts, once each, in file order.
  std::vector<std::size_t> live_matching(std::vector<std::size_t> candidates,
                                         const std::function<bool(const std::string&)>& wanted) const;

  std::vector<std::string> lines_;
  std::vector<char> live_;
  bool crlf_ = false;
  std::unordered_map<std::string, std::vector<std::size_t>> by_line_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_action_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_script_;
};

// Called by a step with its undo record once it knows what it will change
// and before it changes anything; an error stops the step unchanged.
using WriteAhead = std::function<Status(const UndoInfo&)>;

// One edit of a held file: the undo record it needs on some content (none:
// it would change nothing), and the change itself.
template <class Content>
struct HeldEdit {
  std::function<UndoInfo(const Content&)> record;
  std::function<void(Content&)> make;
};

// One file being edited: what it holds now, where it goes, the stamp of
// what was read, and the edits made since, each with its journal step and
// the record it answered.
template <class Content>
struct HeldFile {
  struct Made {
    std::size_t step;
    HeldEdit<Content> edit;
    UndoInfo record;
  };
  std::filesystem::path path;  // the file written
  FileStamp stamp;
  Content content;
  bool single_byte = false;
  std::vector<Made> edits;
};

// A failed flush: the error, and the journal steps whose edits it did not write.
struct FlushFailure {
  CoreError error;
  std::vector<std::size_t> unwritten;
};

class FileEdits {
 public:
  // Notes in `written` the folder of each file it writes.
  FileEdits(const Install& install, WrittenFileSystems& written) : install_(install), written_(written) {}

  // The journal index of the step whose edits follow.
  void begin_step(std::size_t journal_index) { step_ = journal_index; }

  // The held content, read on first use.
  Result<const KeyMapLines*> key_map();
  // An INI file by its target text (relative to the resource folder).
  Result<const std::string*> ini(std::string_view target);
  Result<const ComponentStateMap*> state();

  // Makes the edit on the held file and keeps it, after handing its record
  // to `ahead` (when given); an edit that would change nothing answers none
  // and is neither written ahead nor kept.
  Result<UndoInfo> edit_key_map(HeldEdit<KeyMapLines> edit, const WriteAhead& ahead);
  Result<UndoInfo> edit_ini(std::string_view target, HeldEdit<std::string> edit, const WriteAhead& ahead);
  Result<UndoInfo> edit_state(HeldEdit<ComponentStateMap> edit, const WriteAhead& ahead);

  // Whether an edit not yet written is held for `path` (a step about to
  // replace or remove that file must see the edits first).
  bool holds(const std::filesystem::path& path) const;

  // Writes every changed file and lets go of what was held. `reaper_closed`
  // is asked before REAPER's own files are written, whose edits it refuses
  // with its error. `remade` gets each edit whose record came out different
  // when it was made again on a file another writer saved meanwhile; every
  // file is caught up so before the first is written, and `records_ready`
  // is asked once between the two, so that it sees every record the files
  // are written under. An error of `remade` leaves its file unwritten, one
  // of `records_ready` every file. Each file is written whole or not at
  // all; a failure stops the flush.
  using Gate = std::function<Status()>;
  using Remade = std::function<Status(std::size_t step, const UndoInfo& record)>;
  std::expected<void, FlushFailure> flush(const Gate& reaper_closed = {}, const Remade& remade = {},
                                          const Gate& records_ready = {});

 private:
  Result<HeldFile<KeyMapLines>*> held_key_map();
  Result<HeldFile<std::string>*> held_ini(std::string_view target);
  Result<HeldFile<ComponentStateMap>*> held_state();
  template <class Content>
  Result<UndoInfo> edit(HeldFile<Content>& file, HeldEdit<Content> edit, const WriteAhead& ahead);
  // The file as it is now, read again when another writer saved it since.
  template <class Content>
  Status catch_up(HeldFile<Content>& file, const Remade& remade);
  template <class Content>
  Status write(HeldFile<Content>& file);
  // Calls `visit(file, reapers)` for each held file in the order they are
  // written, `reapers` telling REAPER's own files.
  template <class Visit>
  void each_held(const Visit& visit);
  void discard();

  const Install& install_;
  WrittenFileSystems& written_;
  std::size_t step_ = 0;
  std::optional<HeldFile<KeyMapLines>> key_map_;
  std::map<std::string, HeldFile<std::string>, std::less<>> ini_;
  std::optional<HeldFile<ComponentStateMap>> state_;
};

}  // namespace orvn
