/*
 * Turns journals, apply progress and backups into the records and event texts the pages receive.
 * The event payloads are written by hand as format strings with their keys in byte order, while
 * free text goes through the JSON writer first so that it arrives quoted and escaped. Nothing here
 * keeps state; only the newest-journal check reads the disk.
 */
#include "operation_records.hpp"

#include <fmt/format.h>

#include <limits>

#include "exec/journal_files.hpp"

namespace orvn::app {

JournalSummary journal_summary(const Journal& journal, bool can_undo) {
  return {.canUndo = can_undo,
          .complete = journal.complete,
          .id = journal.id,
          .installId = journal.install_id,
          .steps = journal.applied.size(),
          .time = journal.time,
          .title = journal.title,
          .undone = journal.undone};
}

bool is_newest_undoable_journal(const Install& install, std::string_view journal_id) {
  // The pointer found below points into this vector, so the vector has to stay alive until the ids
  // are compared.
  const std::vector<Journal> journals = load_journals(install);
  const Journal* newest = newest_undoable(journals);
  return newest != nullptr && newest->id == journal_id;
}

BackupList backup_list(std::string dir, bool is_default, const std::vector<BackupRow>& rows) {
  BackupList list{.dir = std::move(dir), .isDefault = is_default};
  list.items.reserve(rows.size());
  for (const BackupRow& r : rows) {
    // Filled by position, so the values must follow the field order of BackupItem: bytes and size
    // have the same type, and swapping them would still compile.
    list.items.push_back({r.bytes, r.created, r.files, r.id, r.kind, r.label, r.size, r.skipped,
                          r.verified});
    // The total adds up size, not bytes: rows with sizes 10 and 25 give 35.
    list.totalBytes += r.size;
  }
  return list;
}

std::uint64_t progress_percent(const ApplyProgress& report) {
  // Tested before multiplying, so the product below cannot wrap and the division never meets a
  // zero count.
  if (report.count == 0 || report.index > std::numeric_limits<std::uint64_t>::max() / 100) {
    return 100;
  }
  // Whole-number division rounds down: index 1 of 3 gives 33, index 2 gives 66.
  return report.index * 100 / report.count;
}

std::string progress_event_json(const std::string& plan_id, const ApplyProgress& report, bool log) {
  // Encoded once and used for both label and log, quotes included, which is why the format string
  // puts none around them.
  const std::string label = json::to_compact(report.label);
  return fmt::format(
      R"({{"bytesDone":null,"count":{},"index":{},"label":{},"log":{},"percent":{},"planId":{}}})",
      report.count, report.index, label, log ? label : "null", progress_percent(report),
      json::to_compact(plan_id));
}

std::string apply_done_json(const std::string& plan_id, const std::optional<ApiError>& error,
                            const std::optional<std::string>& journal_id) {
  return fmt::format(R"({{"error":{},"journalId":{},"ok":{},"planId":{}}})",
                     error ? api_error_json(*error) : "null", json::to_compact(journal_id),
                     !error, json::to_compact(plan_id));
}

std::string backup_progress_json(const std::string& install_id, std::string_view phase,
                                 const BackupProgress& report) {
  // The phase is placed between quotes as it stands, so it must be plain text that needs no JSON
  // escaping; the installation id is encoded.
  return fmt::format(
      R"({{"bytesDone":{},"bytesTotal":{},"done":{},"installId":{},"phase":"{}","total":{}}})",
      report.bytes_done, report.bytes_total, report.done, json::to_compact(install_id), phase,
      report.total);
}

}  // namespace orvn::app
