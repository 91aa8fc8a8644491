#include "exec/journal_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "manager/paths.hpp"

namespace orvn {

namespace {

// The applied list of a journal with no steps, as the pretty printer writes it.
constexpr std::string_view kEmptyApplied = "\n  \"applied\": [],";
// Where an element of the applied list starts: two levels in.
constexpr std::string_view kElementIndent = "\n    ";

// One line of a side file.
struct SideLine {
  std::uint64_t index = 0;
  AppliedStep applied;
};

}  // namespace

namespace json {

template <>
struct Codec<SideLine> : StructCodec<SideLine, Codec<SideLine>> {
  static constexpr std::string_view expected = "struct SideLine";
  static constexpr auto fields =
      std::tuple{field("index", &SideLine::index), field("applied", &SideLine::applied)};
};

}  // namespace json

namespace fs = std::filesystem;

fs::path work_dir(const Install& install) { return install.resource_dir / "Orvenast"; }

fs::path journal_path(const Install& install, std::string_view id) {
  return work_dir(install) / "journal" / fmt::format("{}.json", id);
}

std::string journal_json(const Journal& journal) { return journal_text(journal); }

fs::path side_file_path(const fs::path& journal_file) {
  fs::path side = journal_file;
  side += ".steps";
  return side;
}

void fold_side_steps(Journal& journal, std::string_view side) {
  // The text after the last line break is a line still being written.
  for (std::size_t end = side.find('\n'); end != side.npos; end = side.find('\n')) {
    auto line = json::from_text<SideLine>(side.substr(0, end));
    side.remove_prefix(end + 1);
    if (!line || line->index > journal.applied.size()) return;
    if (line->index == journal.applied.size()) journal.applied.push_back(std::move(line->applied));
  }
}

std::optional<Journal> load_journal_file(const fs::path& file) {
  auto bytes = read_file_if_present(file);
  if (!bytes || !*bytes) return std::nullopt;
  auto journal = read_journal(**bytes);
  if (!journal) return std::nullopt;
  const fs::path side = side_file_path(file);
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(side, ec))) {
    if (auto steps = read_file_if_present(side); steps && *steps) fold_side_steps(*journal, **steps);
  }
  return std::move(*journal);
}

Status write_journal_file(const fs::path& file, std::string_view text, Durability durability) {
  if (auto written = replace_file_atomically(file, text, FileWrite{durability, std::nullopt}); !written) {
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
  if (path.extension() != ".json" || !entry.is_regular_file(ec) || entry.is_symlink(ec)) return std::nullopt;
  auto journal = load_journal_file(path);
  if (!journal || journal->id != path.stem().string()) return std::nullopt;
  return journal;
}

}  // namespace

std::vector<Journal> load_journals(const Install& install) {
  std::vector<Journal> journals;
  std::error_code ec;
  for (fs::directory_iterator it(work_dir(install) / "journal", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (auto journal = journal_file_reader(*it)) journals.push_back(std::move(*journal));
  }
  std::ranges::stable_sort(journals, std::greater<>(), &Journal::id);
  return journals;
}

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
  for (const AppliedStep& applied : std::exchange(journal_.applied, {})) append(applied);
}

void JournalWriter::append(AppliedStep applied) {
  // Strings escape their line breaks, so every raw one starts a line of the value.
  const std::string own = json::to_pretty(applied);
  std::string piece;
  piece.reserve(own.size() + own.size() / 8);
  for (const char c : own) {
    if (c == '\n') piece += kElementIndent;
    else piece += c;
  }
  pieces_size_ += piece.size() + kElementIndent.size() + 1;
  pieces_.push_back(std::move(piece));
  journal_.applied.push_back(std::move(applied));
}

std::string JournalWriter::text() const {
  Journal head = journal_;
  head.applied.clear();
  std::string frame = journal_text(head);
  if (pieces_.empty()) return frame;
  // Keys and strings cannot hold a raw line break, so this is the list's own place.
  const std::size_t at = frame.find(kEmptyApplied);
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

Status JournalWriter::record(AppliedStep applied) {
  append(std::move(applied));
  // A killed run has a journal from its first recorded step on.
  if (journal_.applied.size() == 1 || side_size_ > journal_size_) return write(Durability::RenameOnly);
  return append_side_line(journal_.applied.back());
}

Status JournalWriter::append_side_line(const AppliedStep& applied) {
  const fs::path side = side_file_path(file_);
  if (side_.get() < 0) {
    side_ = UniqueFd(::open(side.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (side_.get() < 0) return fail(CoreError::io_errno(display_path(side)));
  }
  // One write, so a kill leaves at most the line in flight torn.
  std::string line = json::to_compact(SideLine{journal_.applied.size() - 1, applied});
  line += '\n';
  if (!write_all(side_.get(), line)) return fail(CoreError::io_errno(display_path(side)));
  side_size_ += line.size();
  bytes_written_ += line.size();
  return {};
}

Status JournalWriter::write(Durability durability) {
  const std::string whole = text();
  if (auto written = write_journal_file(file_, whole, durability); !written) return written;
  side_ = UniqueFd(-1);
  side_size_ = 0;
  journal_size_ = whole.size();
  bytes_written_ += whole.size();
  return {};
}

}  // namespace orvn
