#include "exec/journal_files.hpp"

#include <fmt/format.h>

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
