// The files a run of steps edits entry by entry: the key map
// (reaper-kb.ini), INI files and the component state (state.json). Each is
// read when a step first needs it, edited in memory by every later step,
// and written once when the run flushes: an update of a few thousand
// packages would otherwise rewrite a key map of hundreds of kilobytes and a
// state file of as much thousands of times.
//
// What this costs in safety is nothing: every step's undo record is in the
// journal before its edit is made, and the undo of these records looks at
// what the file holds (a line that is not there is not removed twice, a
// value already back is left), so a kill before the flush leaves records
// whose undo changes nothing.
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
#include "manager/error.hpp"
#include "manager/install.hpp"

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
  // Whether a live line is exactly `line`.
  bool contains(std::string_view line) const;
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

// One file being edited: what it holds now, where it goes, and the journal
// steps whose edits it carries that are not on disk yet.
template <class Content>
struct HeldFile {
  std::filesystem::path path;  // the file written
  Content content;
  bool single_byte = false;
  bool dirty = false;
  std::vector<std::size_t> steps;
};

// A failed flush: the error, and the journal steps whose edits it did not write.
struct FlushFailure {
  CoreError error;
  std::vector<std::size_t> unwritten;
};

class FileEdits {
 public:
  explicit FileEdits(const Install& install) : install_(install) {}

  // The journal index of the step whose edits follow.
  void begin_step(std::size_t journal_index) { step_ = journal_index; }

  Result<KeyMapLines*> key_map();
  // An INI file by its target text (relative to the resource folder).
  Result<std::string*> ini(std::string_view target);
  Result<ComponentStateMap*> state();

  // Whether an edit not yet written is held for `path` (a step about to
  // replace or remove that file must see the edits first).
  bool holds(const std::filesystem::path& path) const;

  // Writes every changed file and lets go of what was held. `reaper_closed`
  // is asked before REAPER's own files are written, whose edits it refuses
  // with its error. Each file is written whole or not at all; a failure
  // stops the flush.
  using Gate = std::function<Status()>;
  std::expected<void, FlushFailure> flush(const Gate& reaper_closed = {});

 private:
  void discard();
  template <class Content>
  Status write(HeldFile<Content>& file);

  const Install& install_;
  std::size_t step_ = 0;
  std::optional<HeldFile<KeyMapLines>> key_map_;
  std::map<std::string, HeldFile<std::string>, std::less<>> ini_;
  std::optional<HeldFile<ComponentStateMap>> state_;
};

}  // namespace orvn
