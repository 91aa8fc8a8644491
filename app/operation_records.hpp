// The JSON of applies, journals and backups as the pages read them: the
// journal summary, the undo and restore results, backup rows and lists, and
// the payloads of the "progress", "apply_done" and "backup_progress" events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api_error.hpp"
#include "backup/restore.hpp"
#include "exec/progress.hpp"
#include "exec/undo.hpp"
#include "json/json.hpp"
#include "plan/journal.hpp"

namespace orvn::app {

// Keys in byte order, as every map-built object.
struct JournalSummary {
  bool canUndo = false;
  bool complete = false;
  std::string id;
  std::string installId;
  std::uint64_t steps = 0;
  std::string time;
  std::string title;
  bool undone = false;
};

JournalSummary journal_summary(const Journal& journal, bool can_undo);

// Whether the installation's newest undoable journal has this id.
bool is_newest_undoable_journal(const Install& install, std::string_view journal_id);

// A backup row inside a list: the same values as BackupRow, keys in byte order.
struct BackupItem {
  std::uint64_t bytes = 0;
  std::string created;
  std::uint64_t files = 0;
  std::string id;
  std::string kind;
  std::string label;
  std::uint64_t size = 0;
  std::uint64_t skipped = 0;
  bool verified = false;
};

struct BackupList {
  std::string dir;
  bool isDefault = false;
  std::vector<BackupItem> items;
  std::uint64_t totalBytes = 0;
};

BackupList backup_list(std::string dir, bool is_default, const std::vector<BackupRow>& rows);

// percent is index * 100 / count, 100 when count is 0 or the product overflows.
std::uint64_t progress_percent(const ApplyProgress& report);

// The "progress" payload; `log` is left out (null) when the throttle says so.
std::string progress_event_json(const std::string& plan_id, const ApplyProgress& report, bool log);

std::string apply_done_json(const std::string& plan_id, const std::optional<ApiError>& error,
                            const std::optional<std::string>& journal_id);

std::string backup_progress_json(const std::string& install_id, std::string_view phase,
                                 const BackupProgress& report);

}  // namespace orvn::app

namespace orvn::json {

template <>
struct Codec<app::JournalSummary> : StructCodec<app::JournalSummary, Codec<app::JournalSummary>> {
  using S = app::JournalSummary;
  static constexpr std::string_view expected = "struct JournalSummary";
  static constexpr auto fields =
      std::tuple{field("canUndo", &S::canUndo), field("complete", &S::complete),
                 field("id", &S::id),           field("installId", &S::installId),
                 field("steps", &S::steps),     field("time", &S::time),
                 field("title", &S::title),     field("undone", &S::undone)};
};

template <>
struct Codec<UndoResult> : StructCodec<UndoResult, Codec<UndoResult>> {
  static constexpr std::string_view expected = "struct UndoResult";
  static constexpr auto fields =
      std::tuple{field("reverted", &UndoResult::reverted), field("skipped", &UndoResult::skipped)};
};

template <>
struct Codec<BackupRow> : StructCodec<BackupRow, Codec<BackupRow>> {
  using S = BackupRow;
  static constexpr std::string_view expected = "struct BackupRow";
  static constexpr auto fields =
      std::tuple{field("id", &S::id),       field("created", &S::created),
                 field("size", &S::size),   field("kind", &S::kind),
                 field("label", &S::label), field("files", &S::files),
                 field("bytes", &S::bytes), field("skipped", &S::skipped),
                 field("verified", &S::verified)};
};

template <>
struct Codec<app::BackupItem> : StructCodec<app::BackupItem, Codec<app::BackupItem>> {
  using S = app::BackupItem;
  static constexpr std::string_view expected = "struct BackupItem";
  static constexpr auto fields =
      std::tuple{field("bytes", &S::bytes),       field("created", &S::created),
                 field("files", &S::files),       field("id", &S::id),
                 field("kind", &S::kind),         field("label", &S::label),
                 field("size", &S::size),         field("skipped", &S::skipped),
                 field("verified", &S::verified)};
};

template <>
struct Codec<app::BackupList> : StructCodec<app::BackupList, Codec<app::BackupList>> {
  using S = app::BackupList;
  static constexpr std::string_view expected = "struct BackupList";
  static constexpr auto fields =
      std::tuple{field("dir", &S::dir), field("isDefault", &S::isDefault),
                 field("items", &S::items), field("totalBytes", &S::totalBytes)};
};

template <>
struct Codec<RestoreResult> : StructCodec<RestoreResult, Codec<RestoreResult>> {
  static constexpr std::string_view expected = "struct RestoreResult";
  static constexpr auto fields =
      std::tuple{field("restored", &RestoreResult::restored),
                 field("failed", &RestoreResult::failed),
                 field("safety", &RestoreResult::safety)};
};

}  // namespace orvn::json
