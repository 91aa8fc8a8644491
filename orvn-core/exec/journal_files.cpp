/*
 * Keeps an installation's journals on disk and reads them back. A running apply drives
 * JournalWriter: a changing step goes to the side file as pending or held before its change, moves
 * into the applied list in settle(), and the side file is merged away when the journal is
 * rewritten whole. Reading runs the other way: load_journal_file parses the whole journal and
 * fold_side_steps replays the side lines over it, so the line forms written here and the fold must
 * agree on indexes. The writer keeps each applied step as a record and as ready-made text, under
 * one index.
 */
#include "exec/journal_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "manager/durable_write.hpp"
#include "manager/paths.hpp"

namespace orvn {

namespace {

// The applied list of a journal with no steps, as the pretty printer writes it.
constexpr std::string_view kEmptyApplied = "\n  \"applied\": [],";
// Where an element of the applied list starts: two levels in.
constexpr std::string_view kElementIndent = "\n    ";

// One line of a side file as read: a settled step, or with `pending` the
// index of the first step of the group written ahead of its change, or with
// `held` a step whose change the run holds in memory until a flush.
struct SideLine {
  std::uint64_t index = 0;
  AppliedStep applied;
  std::optional<std::uint64_t> pending;
  bool held = false;
};

// The lines as written: a settled line keeps the form lines had before
// steps were written ahead.
struct SettledLine {
  std::uint64_t index = 0;
  AppliedStep applied;
};

// Two steps of one change that start at index 7 are written with indexes 7 and 8, and pending 7 on
// both.
struct PendingLine {
  std::uint64_t index = 0;
  AppliedStep applied;
  std::uint64_t pending = 0;
};

struct HeldLine {
  std::uint64_t index = 0;
  AppliedStep applied;
  bool held = true;
};

// Every held step below `flushed` reached the disk.
struct FlushedLine {
  std::uint64_t flushed = 0;
};

// The fold tells a flushed line from a step line by this prefix, so it must match the compact JSON
// exactly: no space, and this key first.
constexpr std::string_view kFlushedLineStart = "{\"flushed\":";

}  // namespace

namespace json {

template <>
struct Codec<SideLine> : StructCodec<SideLine, Codec<SideLine>> {
  static constexpr std::string_view expected = "struct SideLine";
  // One reader type takes all three step forms; a settled line carries neither of the last two
  // keys, hence their defaults.
  static constexpr auto fields =
      std::tuple{field("index", &SideLine::index), field("applied", &SideLine::applied),
                 defaulted("pending", &SideLine::pending), defaulted("held", &SideLine::held)};
};

template <>
struct Codec<SettledLine> : StructCodec<SettledLine, Codec<SettledLine>> {
  static constexpr std::string_view expected = "struct SideLine";
  static constexpr auto fields =
      std::tuple{field("index", &SettledLine::index), field("applied", &SettledLine::applied)};
};

template <>
struct Codec<PendingLine> : StructCodec<PendingLine, Codec<PendingLine>> {
  static constexpr std::string_view expected = "struct SideLine";
  static constexpr auto fields = std::tuple{field("index", &PendingLine::index),
                                            field("applied", &PendingLine::applied),
                                            field("pending", &PendingLine::pending)};
};

template <>
struct Codec<HeldLine> : StructCodec<HeldLine, Codec<HeldLine>> {
  static constexpr std::string_view expected = "struct SideLine";
  static constexpr auto fields = std::tuple{field("index", &HeldLine::index), field("applied", &HeldLine::applied),
                                            field("held", &HeldLine::held)};
};

template <>
struct Codec<FlushedLine> : StructCodec<FlushedLine, Codec<FlushedLine>> {
  static constexpr std::string_view expected = "struct FlushedLine";
  static constexpr auto fields = std::tuple{field("flushed", &FlushedLine::flushed)};
};

}  // namespace json

namespace fs = std::filesystem;

fs::path work_dir(const Install& install) { return install.resource_dir / "Orvenast"; }

fs::path journal_path(const Install& install, std::string_view id) {
  return work_dir(install) / "journal" / fmt::format("{}.json", id);
}

std::string journal_json(const Journal& journal) { return journal_text(journal); }

// The suffix is added to the whole name, so "a.json" gives "a.json.steps". Its extension is then
// ".steps", which keeps load_journals from taking it for a journal.
fs::path side_file_path(const fs::path& journal_file) {
  fs::path side = journal_file;
  side += ".steps";
  return side;
}

void fold_side_steps(Journal& journal, std::string_view side) {
  // The whole journal holds settled steps only.
  const std::size_t whole = journal.applied.size();
  // Indexes whose last held line no flushed line has covered yet; a set, so they leave in
  // ascending order.
  std::set<std::size_t> held;
  // The text after the last line break is a line still being written.
  for (std::size_t end = side.find('\n'); end != side.npos; end = side.find('\n')) {
    const std::string_view text = side.substr(0, end);
    side.remove_prefix(end + 1);
    if (text.starts_with(kFlushedLineStart)) {
      auto flushed = json::from_text<FlushedLine>(text);
      if (!flushed) break;
      // With steps 3, 5 and 8 held, a flushed value of 6 leaves only 8.
      std::erase_if(held, [&](std::size_t at) { return at < flushed->flushed; });
      continue;
    }
    auto line = json::from_text<SideLine>(text);
    // An index equal to the list's size continues it; a larger one means a line between is lost,
    // so nothing after it can be placed.
    if (!line || line->index > journal.applied.size()) break;
    // A group cannot start after one of its own steps.
    if (line->pending && *line->pending > line->index) break;
    const bool in_list = line->index < journal.applied.size();
    // Take five steps, none from the whole journal, with pending_from at 3: a line for index 4
    // replaces its record, while one for index 2 is a repeat and is skipped, unless 2 is held.
    const bool replaces = in_list && ((journal.pending_from && line->index >= *journal.pending_from) ||
                                      held.contains(line->index));
    if (line->index < whole || (in_list && !replaces)) continue;
    if (replaces) journal.applied[line->index] = std::move(line->applied);
    else journal.applied.push_back(std::move(line->applied));
    if (line->held) held.insert(line->index);
    // A later group settles the earlier ones; a settled or held line settles all before it.
    if (!line->pending) journal.pending_from.reset();
    else if (!journal.pending_from || *journal.pending_from < *line->pending) journal.pending_from = *line->pending;
  }
  journal.held.assign(held.begin(), held.end());
}

std::optional<Journal> load_journal_file(const fs::path& file) {
  auto bytes = read_file_if_present(file);
  if (!bytes || !*bytes) return std::nullopt;
  // A journal that does not parse is treated like a missing one, and its side file is then not
  // looked at.
  auto journal = read_journal(**bytes);
  if (!journal) return std::nullopt;
  const fs::path side = side_file_path(file);
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(side, ec))) {
    // An unreadable or missing side file is no failure: the journal is answered as its last whole
    // write left it.
    if (auto steps = read_file_if_present(side); steps && *steps) fold_side_steps(*journal, **steps);
  }
  return std::move(*journal);
}

Status write_journal_file(const fs::path& file, std::string_view text, Durability durability) {
  // When this fails the side file stays, so its steps can still be folded into the old journal.
  if (auto written = replace_file_atomically(file, text, FileWrite{durability}); !written) {
    return written;
  }
  // Left behind, its lines would only repeat steps the journal holds.
  std::error_code ec;
  fs::remove(side_file_path(file), ec);
  return {};
}

namespace {

std::optional<Journal> journal_file_reader(const fs::directory_entry& entry) {
  std::error_code ec;
  const fs::path& path = entry.path();
  // is_regular_file follows links, so a link to a plain file passes it and has to be refused
  // separately.
  if (path.extension() != ".json" || !entry.is_regular_file(ec) || entry.is_symlink(ec)) return std::nullopt;
  auto journal = load_journal_file(path);
  if (!journal || journal->id != path.stem().string()) return std::nullopt;
  return journal;
}

}  // namespace

std::vector<Journal> load_journals(const Install& install) {
  std::vector<Journal> journals;
  std::error_code ec;
  // A folder error ends the loop through `ec`, and the journals read up to then are still
  // returned.
  for (fs::directory_iterator it(work_dir(install) / "journal", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (auto journal = journal_file_reader(*it)) journals.push_back(std::move(*journal));
  }
  std::ranges::stable_sort(journals, std::greater<>(), &Journal::id);
  return journals;
}

// The answer points into `journals`, so it lasts only as long as that vector stays alive and
// unchanged.
const Journal* newest_undoable(const std::vector<Journal>& journals) {
  const auto found = std::ranges::find_if(journals, [](const Journal& j) {
    return !j.undone && !j.backup_pruned && !j.applied.empty();
  });
  return found == journals.end() ? nullptr : &*found;
}

bool backup_dir_filter(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec) && !entry.is_symlink(ec);
}

JournalWriter::JournalWriter(fs::path file, Journal head)
    : file_(std::move(file)), journal_(std::move(head)) {
  // The head's steps are taken out and added again one by one, because each needs its text piece;
  // left in place they would be listed twice. Nothing is written to disk yet.
  for (const AppliedStep& applied : std::exchange(journal_.applied, {})) append(applied);
}

std::string JournalWriter::piece_of(const AppliedStep& applied) {
  // Strings escape their line breaks, so every raw one starts a line of the value.
  const std::string own = json::to_pretty(applied);
  std::string piece;
  piece.reserve(own.size() + own.size() / 8);
  for (const char c : own) {
    if (c == '\n') piece += kElementIndent;
    else piece += c;
  }
  return piece;
}

// Works in memory only. The piece and the record are added together, since amend() and flushed()
// reach both by the same index.
void JournalWriter::append(AppliedStep applied) {
  std::string piece = piece_of(applied);
  // Counts the piece, its line break with indent, and a comma. The sum only sizes the buffer in
  // text().
  pieces_size_ += piece.size() + kElementIndent.size() + 1;
  pieces_.push_back(std::move(piece));
  journal_.applied.push_back(std::move(applied));
}

// Prints the journal with an empty list as a frame, then splices the ready pieces between the
// brackets, so old steps are not serialised again.
std::string JournalWriter::text() const {
  Journal head = journal_;
  head.applied.clear();
  std::string frame = journal_text(head);
  if (pieces_.empty()) return frame;
  // Keys and strings cannot hold a raw line break, so this is the list's own place.
  const std::size_t at = frame.find(kEmptyApplied);
  // The pattern is 17 characters long: found at 100, it has its "[" at 114. The frame is cut right
  // after that bracket and its rest, from "]" on, follows the pieces.
  const std::size_t open = at + kEmptyApplied.size() - 3;  // at "[" of "[],"
  std::string out;
  out.reserve(frame.size() + pieces_size_ + 8);
  out.append(frame, 0, open + 1);
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    if (i > 0) out += ',';
    out += kElementIndent;
    out += pieces_[i];
  }
  out += "\n  ";
  out.append(frame, open + 1);
  return out;
}

Status JournalWriter::rewrite_if_due() {
  // After a 4000-byte journal the side file may reach 4000 bytes; at 4001 the next call rewrites,
  // unless a step is held. A journal not yet on disk is written at once.
  if (on_disk_ && (side_size_ <= journal_size_ || !held_.empty())) return {};
  return write(Durability::RenameOnly);
}

Status JournalWriter::write_ahead(std::vector<AppliedStep> steps, bool held) {
  // Earlier pending steps enter the applied list first: the new indexes are counted from its end,
  // and a rewrite in the next line must already include them.
  if (auto settled = settle(); !settled) return settled;
  if (auto rewritten = rewrite_if_due(); !rewritten) return rewritten;
  const std::uint64_t first = journal_.applied.size();
  std::string lines;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    lines += held ? json::to_compact(HeldLine{first + i, steps[i]}) : json::to_compact(PendingLine{first + i, steps[i], first});
    lines += '\n';
  }
  // Kept apart from the applied list until settle(), so text() and a whole write leave these steps
  // out. The change may go ahead only when the append below succeeds.
  pending_ = std::move(steps);
  pending_held_ = held;
  return append_side_lines(lines);
}

Status JournalWriter::settle(std::vector<UndoInfo> final_undo) {
  std::string lines;
  for (std::size_t i = 0; i < final_undo.size() && i < pending_.size(); ++i) {
    // The line written ahead already holds this record, so an equal one costs no second line.
    if (final_undo[i] == pending_[i].undo) continue;
    pending_[i].undo = std::move(final_undo[i]);
    // Counted before the steps join the list: with 7 applied, the second pending step has index 8.
    const std::uint64_t index = journal_.applied.size() + i;
    lines += pending_held_ ? json::to_compact(HeldLine{index, pending_[i]}) : json::to_compact(SettledLine{index, pending_[i]});
    lines += '\n';
  }
  for (AppliedStep& step : std::exchange(pending_, {})) {
    // The size before append() is the index the step is about to get.
    if (pending_held_) held_.push_back(journal_.applied.size());
    append(std::move(step));
  }
  if (lines.empty()) return {};
  return append_side_lines(lines);
}

Status JournalWriter::amend(std::size_t index, UndoInfo undo) {
  // An index beyond the list changes nothing and is answered as success.
  if (index >= journal_.applied.size()) return {};
  AppliedStep& applied = journal_.applied[index];
  applied.undo = std::move(undo);
  std::string piece = piece_of(applied);
  // The subtraction comes first on an unsigned sum that includes the old piece, so it cannot wrap.
  // The indent and comma stay counted.
  pieces_size_ = pieces_size_ - pieces_[index].size() + piece.size();
  pieces_[index] = std::move(piece);
  return append_side_lines(json::to_compact(HeldLine{index, applied}) + '\n');
}

Status JournalWriter::flushed(std::vector<std::size_t> unwritten) {
  if (auto settled = settle(); !settled) return settled;
  if (held_.empty() && unwritten.empty()) return {};
  // Cleared before any write below, because rewrite_if_due() refuses to rewrite while a step is
  // held.
  held_.clear();
  if (unwritten.empty()) {
    // With 9 steps applied the line says 9, which covers indexes 0 to 8, every held one among
    // them.
    if (auto written = append_side_lines(json::to_compact(FlushedLine{journal_.applied.size()}) + '\n'); !written) {
      return written;
    }
    return rewrite_if_due();
  }
  // Erasing from the highest index down keeps the lower ones valid. Duplicates must go too, or the
  // second erase would hit the step that moved into the gap.
  std::ranges::sort(unwritten, std::greater<>());
  const auto repeated = std::ranges::unique(unwritten);
  unwritten.erase(repeated.begin(), repeated.end());
  for (const std::size_t at : unwritten) {
    if (at >= journal_.applied.size()) continue;
    pieces_size_ -= pieces_[at].size() + kElementIndent.size() + 1;
    pieces_.erase(pieces_.begin() + static_cast<std::ptrdiff_t>(at));
    journal_.applied.erase(journal_.applied.begin() + static_cast<std::ptrdiff_t>(at));
  }
  // The side file's indexes are the old ones: the journal is written whole.
  return write(Durability::RenameOnly);
}

Status JournalWriter::record(AppliedStep applied) {
  if (auto settled = settle(); !settled) return settled;
  // Added before the choice below, so a whole write already contains the step and a side line
  // finds it at the list's end.
  append(std::move(applied));
  // A killed run has a journal from its first recorded step on.
  if (!on_disk_ || (side_size_ > journal_size_ && held_.empty())) return write(Durability::RenameOnly);
  return append_side_lines(json::to_compact(SettledLine{journal_.applied.size() - 1, journal_.applied.back()}) + '\n');
}

Status JournalWriter::append_side_lines(std::string_view lines) {
  const fs::path side = side_file_path(file_);
  if (side_.get() < 0) {
    // Truncating drops lines a former side file left under this name; appending starts only after
    // a whole write in this class's own calls. A link in its place is refused.
    side_ = UniqueFd(::open(side.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (side_.get() < 0) return fail(CoreError::io_errno(display_path(side)));
    names_unsynced_ = true;
  }
  // One write, so a kill leaves at most the last line torn.
  side_unsynced_ = true;
  // The flag above is set before the write, as a failed write may still have put some bytes in the
  // file.
  if (!write_all(side_.get(), lines)) return fail(CoreError::io_errno(display_path(side)));
  side_size_ += lines.size();
  bytes_written_ += lines.size();
  return {};
}

Status JournalWriter::write(Durability durability) {
  const std::string whole = text();
  if (auto written = write_journal_file(file_, whole, durability); !written) return written;
  // The descriptor belongs to the side file just removed, so lines appended through it would be
  // lost; the next append opens a new file.
  side_ = UniqueFd(-1);
  side_size_ = 0;
  side_unsynced_ = false;
  // A rename-only write leaves both the contents and the folder entry for sync_ahead() to flush.
  whole_unsynced_ = durability != Durability::Synced;
  names_unsynced_ = whole_unsynced_;
  on_disk_ = true;
  journal_size_ = whole.size();
  bytes_written_ += whole.size();
  return {};
}

// Each flag is cleared only after its own flush succeeded, and the folder comes last, once the
// files it names are flushed.
Status JournalWriter::sync_ahead() {
  if (sync_failure_) return fail(*sync_failure_);
  const auto kept = [&](CoreError error) {
    sync_failure_ = std::move(error);
    return fail(*sync_failure_);
  };
  const auto failed = [&](const fs::path& path) { return kept(CoreError::io_errno(display_path(path))); };
  if (whole_unsynced_) {
    // The whole write kept no descriptor, so the file is opened again just to flush it.
    const UniqueFd whole(::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (whole.get() < 0 || file_calls().sync(whole.get()) != 0) return failed(file_);
    whole_unsynced_ = false;
  }
  if (side_unsynced_) {
    // The descriptor is open here: the flag is set only after opening it, and write() resets both
    // together.
    if (file_calls().sync(side_.get()) != 0) return failed(side_file_path(file_));
    side_unsynced_ = false;
  }
  if (names_unsynced_) {
    if (auto synced = sync_folder(file_.parent_path()); !synced) return kept(std::move(synced.error()));
    names_unsynced_ = false;
  }
  return {};
}

}  // namespace orvn
