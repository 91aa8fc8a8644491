/*
 * Keeps the key map, INI files and component state in memory while a run's steps change them, then
 * writes them together. An edit loads its file on first use, computes its undo record, passes that
 * to the write-ahead callback, changes the content and is kept for replay under the step set by
 * begin_step. A flush first replays kept edits on files whose stamp changed, then asks for the
 * records to be ready, then writes, and drops everything held whether or not it succeeded.
 * KeyMapLines only flags removed lines, so the positions in its three indexes stay valid.
 */
#include "exec/file_edits.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "manager/durable_write.hpp"
#include "manager/paths.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

// write() notes each file it replaces in written_, so syncing can be done for the file systems
// together instead of for every file.
constexpr FileWrite kInRun{Durability::RenameOnly};

// The files a user may keep elsewhere and link into the resource folder.
constexpr std::array<std::string_view, 4> kLinkableFiles = {"reaper.ini", "reaper-kb.ini", "reaper-menu.ini",
                                                            "reapack.ini"};

// The wording matches the refusal in check_no_link_in_path, so both routes of config_file_path
// report a link alike.
CoreError crosses_link(std::string_view target) {
  return CoreError::other(fmt::format("target path crosses a link/junction: {}", target));
}

// The key of by_action_. Indexing and both lookups must build it here, or a registered action
// would not be found.
std::string action_key(const KbScriptKey& key) { return fmt::format("{} {}", key.section, key.command_id); }

// The texts a line's script path could be, for the index: what follows
// each quote when the line ends with a quote, and what follows its last
// blank. kb_line_runs_script decides; these only narrow the search.
std::vector<std::string_view> script_candidates(std::string_view line) {
  // The views point into `line`; index() copies each into a string of its own, so none outlives a
  // later growth of lines_.
  std::vector<std::string_view> out;
  if (line.size() >= 2 && line.back() == '"') {
    // For a line ending in "a" "b" with the quotes, this yields b, then the text from a's closing
    // quote on, then a" "b. The stop at p == 0 is needed because p - 1 would wrap to the largest
    // position and start the search again from the end.
    for (std::size_t p = line.rfind('"', line.size() - 2); p != line.npos; p = p == 0 ? line.npos : line.rfind('"', p - 1)) {
      out.push_back(line.substr(p + 1, line.size() - 2 - p));
    }
  }
  // Covers a path written without quotes. A quoted line gets this extra candidate too, which costs
  // only an index entry.
  if (const std::size_t blank = line.rfind(' '); blank != line.npos) out.push_back(line.substr(blank + 1));
  return out;
}

// Only live lines are joined, and a file read as single-byte goes back to single bytes, so its
// other lines do not change encoding.
std::string file_bytes(const HeldFile<KeyMapLines>& file) {
  return encode_text_file(join_text_lines(file.content.text()), file.single_byte);
}

std::string file_bytes(const HeldFile<std::string>& file) { return encode_text_file(file.content, file.single_byte); }

}  // namespace

Result<fs::path> config_file_path(const Install& install, std::string_view target) {
  const bool linkable = std::ranges::find(kLinkableFiles, target) != kLinkableFiles.end();
  if (!linkable) return check_no_link_in_path(install, target);
  // The target equals one of four plain names here, so joining it cannot leave the resource
  // folder.
  const fs::path path = install.resource_dir / std::string(target);
  struct stat st {};
  // lstat looks at the link itself, not at what it points to. A failed lstat, as for a file that
  // does not exist yet, also answers the plain path.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::error_code ec;
  // The file behind the link is answered because the write replaces by rename, and a rename onto
  // the link would put a regular file in its place. A dangling link fails here and is refused.
  fs::path resolved = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(resolved, ec)) return fail(crosses_link(target));
  return resolved;
}

// --- KeyMapLines ----------------------------------------------------------------

KeyMapLines::KeyMapLines(TextLines text) : lines_(std::move(text.lines)), live_(lines_.size(), 1), crlf_(text.crlf) {
  for (std::size_t i = 0; i < lines_.size(); ++i) index(i);
}

// Positions are added in rising order and never taken out, so a list may name removed lines and
// its readers must check live_.
void KeyMapLines::index(std::size_t at) {
  const std::string& line = lines_[at];
  by_line_[line].push_back(at);
  const auto key = parse_kb_script_line(line);
  // A line that is no script line can be found only by its whole text.
  if (!key) return;
  by_action_[action_key(*key)].push_back(at);
  for (const std::string_view candidate : script_candidates(line)) by_script_[std::string(candidate)].push_back(at);
}

bool KeyMapLines::has_action(const KbScriptKey& key) const {
  const auto found = by_action_.find(action_key(key));
  // A key stays in the index after its last line was removed, so finding it does not yet mean the
  // action is registered.
  return found != by_action_.end() &&
         std::ranges::any_of(found->second, [&](std::size_t at) { return live_[at] != 0; });
}

// With one live line A in the file and A, A, B wanted, the first A uses up the count of 1, and the
// answer is A, B.
std::vector<std::string> KeyMapLines::missing_of(const std::vector<std::string>& wanted) const {
  std::unordered_map<std::string_view, std::size_t> live;
  std::vector<std::string> missing;
  for (const std::string& line : wanted) {
    auto [count, first] = live.try_emplace(line, 0);
    // The live lines are counted only at the first occurrence; later ones draw on what is left of
    // that count.
    if (first) {
      if (const auto found = by_line_.find(line); found != by_line_.end()) {
        count->second = static_cast<std::size_t>(
            std::ranges::count_if(found->second, [&](std::size_t at) { return live_[at] != 0; }));
      }
    }
    if (count->second > 0) --count->second;
    else missing.push_back(line);
  }
  return missing;
}

void KeyMapLines::append(std::string line) {
  lines_.push_back(std::move(line));
  live_.push_back(1);
  // Both vectors must have grown before this, since index() reads the line by its position and
  // lookups read live_ at the same one.
  index(lines_.size() - 1);
}

// Takes the candidates by value, so sorting and erasing leave the index lists as they are.
std::vector<std::size_t> KeyMapLines::live_matching(std::vector<std::size_t> candidates,
                                                    const std::function<bool(const std::string&)>& wanted) const {
  // Sorting gives file order and also puts equal positions side by side, which unique needs: 3, 1,
  // 3 becomes 1, 3.
  std::ranges::sort(candidates);
  const auto repeated = std::ranges::unique(candidates);
  candidates.erase(repeated.begin(), repeated.end());
  std::erase_if(candidates, [&](std::size_t at) { return live_[at] == 0 || !wanted(lines_[at]); });
  return candidates;
}

std::vector<std::size_t> KeyMapLines::script_lines(std::uint32_t section, std::string_view script) const {
  const auto found = by_script_.find(std::string(script));
  if (found == by_script_.end()) return {};
  // The index is keyed by path alone, so the predicate has to check the section as well as the
  // exact path.
  return live_matching(found->second,
                       [&](const std::string& line) { return kb_line_runs_script(line, section, script); });
}

std::vector<std::size_t> KeyMapLines::matching_lines(std::string_view exact, const std::optional<KbScriptKey>& action,
                                                     const std::function<bool(const std::string&)>& wanted) const {
  std::vector<std::size_t> candidates;
  if (const auto found = by_line_.find(std::string(exact)); found != by_line_.end()) candidates = found->second;
  // This also finds a line that registers the same action with different text. A line found both
  // ways is listed twice until live_matching drops the repeat.
  if (action) {
    if (const auto found = by_action_.find(action_key(*action)); found != by_action_.end()) {
      candidates.insert(candidates.end(), found->second.begin(), found->second.end());
    }
  }
  return live_matching(std::move(candidates), wanted);
}

// Also answers the text of lines already removed, because remove() leaves lines_ untouched.
std::vector<std::string> KeyMapLines::lines_at(const std::vector<std::size_t>& found) const {
  std::vector<std::string> out;
  out.reserve(found.size());
  for (const std::size_t at : found) out.push_back(lines_[at]);
  return out;
}

// Positions from earlier lookups stay usable after this, and removing the same line twice has no
// further effect.
void KeyMapLines::remove(const std::vector<std::size_t>& found) {
  for (const std::size_t at : found) live_[at] = 0;
}

TextLines KeyMapLines::text() const {
  TextLines out{{}, crlf_};
  out.lines.reserve(lines_.size());
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (live_[i] != 0) out.lines.push_back(lines_[i]);
  }
  return out;
}

// --- FileEdits ----------------------------------------------------------------

namespace {

// Stamped before it is read: a file saved between the two then shows as
// changed, never as the one that was read.
Result<HeldFile<std::string>> read_line_file(const fs::path& path) {
  const FileStamp stamp = file_stamp(path);
  // A missing file reads as empty text and not as an error, so edits can start from nothing.
  auto text = read_text_file(path);
  if (!text) return fail(std::move(text.error()));
  return HeldFile<std::string>{path, stamp, std::move(text->text), text->single_byte, {}};
}

Result<HeldFile<KeyMapLines>> read_key_map_file(const fs::path& path) {
  auto read = read_line_file(path);
  if (!read) return fail(std::move(read.error()));
  // Keeps the stamp taken before the read; a new stamp here could hide a save made in between.
  return HeldFile<KeyMapLines>{path, read->stamp, KeyMapLines(split_text_lines(read->content)), read->single_byte, {}};
}

Result<HeldFile<ComponentStateMap>> read_state_file(const Install& install) {
  const fs::path path = component_state_path(install);
  const FileStamp stamp = file_stamp(path);
  auto loaded = load_component_state_for_apply(install);
  if (!loaded) return fail(std::move(loaded.error()));
  // The single-byte flag has no use here, since the state is written by save_component_state and
  // not through file_bytes.
  return HeldFile<ComponentStateMap>{path, stamp, std::move(*loaded), false, {}};
}

}  // namespace

// The pointer is good until discard(), which every flush ends with. A failed read leaves nothing
// held, so the next call tries again.
Result<HeldFile<KeyMapLines>*> FileEdits::held_key_map() {
  if (!key_map_) {
    auto path = config_file_path(install_, "reaper-kb.ini");
    if (!path) return fail(std::move(path.error()));
    auto read = read_key_map_file(*path);
    if (!read) return fail(std::move(read.error()));
    key_map_.emplace(std::move(*read));
  }
  return &*key_map_;
}

Result<HeldFile<std::string>*> FileEdits::held_ini(std::string_view target) {
  auto held = ini_.find(target);
  if (held == ini_.end()) {
    auto path = config_file_path(install_, target);
    if (!path) return fail(std::move(path.error()));
    auto read = read_line_file(*path);
    if (!read) return fail(std::move(read.error()));
    // A map keeps its entries in place, so pointers to INI files answered earlier survive this
    // insertion.
    held = ini_.emplace(std::string(target), std::move(*read)).first;
  }
  return &held->second;
}

Result<HeldFile<ComponentStateMap>*> FileEdits::held_state() {
  if (!state_) {
    auto read = read_state_file(install_);
    if (!read) return fail(std::move(read.error()));
    state_.emplace(std::move(*read));
  }
  return &*state_;
}

// The pointer shows the live content: later edits are visible through it, and it must not be used
// after a flush.
Result<const KeyMapLines*> FileEdits::key_map() {
  auto file = held_key_map();
  if (!file) return fail(std::move(file.error()));
  return &(*file)->content;
}

Result<const std::string*> FileEdits::ini(std::string_view target) {
  auto file = held_ini(target);
  if (!file) return fail(std::move(file.error()));
  return &(*file)->content;
}

Result<const ComponentStateMap*> FileEdits::state() {
  auto file = held_state();
  if (!file) return fail(std::move(file.error()));
  return &(*file)->content;
}

// The record must be taken before the change, while the old content is still there to describe. If
// `ahead` fails, neither the content nor the list of edits has changed.
template <class Content>
Result<UndoInfo> FileEdits::edit(HeldFile<Content>& file, HeldEdit<Content> edit, const WriteAhead& ahead) {
  UndoInfo record = edit.record(file.content);
  if (std::holds_alternative<undo::None>(record)) return record;
  if (ahead) {
    if (auto ready = ahead(record); !ready) return fail(std::move(ready.error()));
  }
  edit.make(file.content);
  file.edits.push_back({step_, std::move(edit), record});
  return record;
}

Result<UndoInfo> FileEdits::edit_key_map(HeldEdit<KeyMapLines> edit, const WriteAhead& ahead) {
  auto file = held_key_map();
  if (!file) return fail(std::move(file.error()));
  // The parameter `edit` hides the method of that name, hence the explicit `this`.
  return this->edit(**file, std::move(edit), ahead);
}

Result<UndoInfo> FileEdits::edit_ini(std::string_view target, HeldEdit<std::string> edit, const WriteAhead& ahead) {
  auto file = held_ini(target);
  if (!file) return fail(std::move(file.error()));
  return this->edit(**file, std::move(edit), ahead);
}

Result<UndoInfo> FileEdits::edit_state(HeldEdit<ComponentStateMap> edit, const WriteAhead& ahead) {
  auto file = held_state();
  if (!file) return fail(std::move(file.error()));
  return this->edit(**file, std::move(edit), ahead);
}

bool FileEdits::holds(const fs::path& path) const {
  // The held path can be the target of a link, so paths that differ as written are compared once
  // more in canonical form.
  const auto same = [&](const fs::path& held) { return held == path || canonical_plain_path(held) == canonical_plain_path(path); };
  // A file that was only read has no edits and does not count as held.
  if (key_map_ && !key_map_->edits.empty() && same(key_map_->path)) return true;
  if (state_ && !state_->edits.empty() && same(state_->path)) return true;
  return std::ranges::any_of(ini_, [&](const auto& held) { return !held.second.edits.empty() && same(held.second.path); });
}

template <class Content>
Status FileEdits::catch_up(HeldFile<Content>& file, const Remade& remade) {
  if (file_stamp(file.path) == file.stamp) return {};
  // The new content is built beside the old one and moved in only after every edit was replayed.
  Result<HeldFile<Content>> now = [&] {
    if constexpr (std::is_same_v<Content, ComponentStateMap>) return read_state_file(install_);
    else if constexpr (std::is_same_v<Content, KeyMapLines>) return read_key_map_file(file.path);
    else return read_line_file(file.path);
  }();
  if (!now) return fail(std::move(now.error()));
  // Replay keeps the original order, because each record depends on the edits before it. If edits
  // took a value from 1 to 2 to 3 and another writer saved 5, the first now replaces 5, while the
  // second still finds 2.
  for (auto& made : file.edits) {
    UndoInfo record = made.edit.record(now->content);
    if (record != made.record) {
      if (remade) {
        if (auto taken = remade(made.step, record); !taken) return taken;
      }
      // Taken over only once the caller has accepted it; a refusal returns before this.
      made.record = std::move(record);
    }
    made.edit.make(now->content);
  }
  file.stamp = now->stamp;
  file.content = std::move(now->content);
  // The other writer may have saved the file in a different encoding, so the flag follows the new
  // read.
  file.single_byte = now->single_byte;
  return {};
}

template <class Content>
Status FileEdits::write(HeldFile<Content>& file) {
  Status written;
  if constexpr (std::is_same_v<Content, ComponentStateMap>) {
    written = save_component_state(install_, file.content, Durability::RenameOnly);
  } else {
    written = replace_file_atomically(file.path, file_bytes(file), kInRun);
  }
  if (!written) return written;
  // Reached only after a successful write, so a failed one is not noted and keeps its edits for
  // the list of unwritten steps.
  written_.note_file(file.path);
  file.edits.clear();
  return written;
}

// flush() counts files in one pass and writes that many in the next, so the order must be the same
// on every call.
template <class Visit>
void FileEdits::each_held(const Visit& visit) {
  if (key_map_) visit(*key_map_, true);
  for (auto& [target, file] : ini_) visit(file, true);
  if (state_) visit(*state_, false);
}

std::expected<void, FlushFailure> FileEdits::flush(const Gate& reaper_closed, const Remade& remade,
                                                   const Gate& records_ready) {
  std::optional<FlushFailure> failure;
  const auto unwritten = [&](const auto& file, const Status& error) {
    // The first error is the one reported; files after it only add their steps.
    if (!failure) failure = FlushFailure{error.error(), {}};
    for (const auto& made : file.edits) failure->unwritten.push_back(made.step);
  };
  // REAPER's own files are written only while it is closed; asked once.
  std::optional<Status> closed;
  // The files caught up, first in order; after a failure nothing more is,
  // and the steps of the rest stay unwritten as well.
  std::size_t ready = 0;
  Status so_far;  // the first failure stops the flush
  each_held([&](auto& file, bool reapers) {
    if (file.edits.empty()) return;
    if (so_far) {
      // Asked only when one of REAPER's files has edits, so a flush of the component state alone
      // goes ahead while REAPER runs.
      if (reapers && reaper_closed && !closed) closed = reaper_closed();
      so_far = reapers && closed && !*closed ? *closed : catch_up(file, remade);
      if (so_far) {
        ++ready;
        return;
      }
    }
    // If the key map catches up and reaper.ini then fails, `ready` stays 1: the key map is still
    // written below, while the steps of reaper.ini and the state are listed as unwritten.
    unwritten(file, so_far);
  });
  // Starts afresh, so a failure in the first pass does not block the files that caught up before
  // it.
  so_far = ready > 0 && records_ready ? records_ready() : Status{};
  each_held([&](auto& file, bool) {
    // Files without edits are passed over in both passes, so the count covers exactly the files
    // caught up above.
    if (file.edits.empty() || ready == 0) return;
    --ready;
    if (so_far) so_far = write(file);
    if (!so_far) unwritten(file, so_far);
  });
  // What is held was read before the flush; a step that writes one of
  // these files otherwise comes next, so the next edit reads it anew.
  discard();
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

// Edits not yet written are lost here, and pointers from key_map(), ini() and state() become
// invalid.
void FileEdits::discard() {
  key_map_.reset();
  ini_.clear();
  state_.reset();
}

}  // namespace orvn
