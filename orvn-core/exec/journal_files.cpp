#include "exec/journal_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "manager/paths.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

// The applied list of a journal with no steps, as the pretty printer writes it.
constexpr std::string_view kEmptyApplied = "\n  \"applied\": [],";
// Where an element of the applied list starts: two levels in.
constexpr std::string_view kElementIndent = "\n    ";

}  // namespace

fs::path work_dir(const Install& install) { return install.resource_dir / "Orvenast"; }

fs::path journal_path(const Install& install, std::string_view id) {
  return work_dir(install) / "journal" / fmt::format("{}.json", id);
}

std::string journal_json(const Journal& journal) { return journal_text(journal); }

namespace {

std::optional<Journal> journal_file_reader(const fs::directory_entry& entry) {
  std::error_code ec;
  const fs::path& path = entry.path();
  if (path.extension() != ".json" || !entry.is_regular_file(ec) || entry.is_symlink(ec)) return std::nullopt;
  auto bytes = read_file_if_present(path);
  if (!bytes || !*bytes) return std::nullopt;
  auto journal = read_journal(**bytes);
  if (!journal || journal->id != path.stem().string()) return std::nullopt;
  return std::move(*journal);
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

Status JournalWriter::write(Durability durability) const {
  return replace_file_atomically(file_, text(), FileWrite{durability, std::nullopt});
}

}  // namespace orvn
