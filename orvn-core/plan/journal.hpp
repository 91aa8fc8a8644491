// The durable record of one applied plan: the steps that ran, in order, each
// with the undo record that takes it back. One file per run; while the run
// goes on, its latest steps may sit in a side file beside it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "plan/step.hpp"
#include "plan/undo.hpp"

namespace orvn {

struct AppliedStep {
  Step step;
  UndoInfo undo;
  bool operator==(const AppliedStep&) const = default;
};

struct Journal {
  std::string id;    // also the name of the file, the stage folder and the step-backup folder
  std::string time;  // when the run began, RFC 3339 UTC
  std::string install_id;
  std::string title;
  std::vector<AppliedStep> applied;
  bool complete = false;
  bool undone = false;
  bool backup_pruned = false;  // the step backups are gone; the change can no longer be undone
  // Not stored: read from the side file of a run that was stopped before it
  // ended, the applied steps from this index on were written ahead of their
  // change, which may or may not have been made.
  std::optional<std::size_t> pending_from;
  // Not stored either: read from the side file of a run that was stopped
  // before it wrote what it held in memory (edits of configuration files,
  // registry writes not yet committed), the applied steps at these indexes
  // may or may not have reached the disk.
  std::vector<std::size_t> held;
  bool operator==(const Journal&) const = default;
};

// The journal file's text: pretty-printed, no line break after the closing brace.
std::string journal_text(const Journal& journal);
// A journal file's text, read whole or not at all.
json::Read<Journal> read_journal(std::string_view text);

}  // namespace orvn

namespace orvn::json {

template <>
struct Codec<AppliedStep> : StructCodec<AppliedStep, Codec<AppliedStep>> {
  static constexpr std::string_view expected = "struct AppliedStep";
  static constexpr auto fields =
      std::tuple{field("step", &AppliedStep::step), field("undo", &AppliedStep::undo)};
};

template <>
struct Codec<Journal> : StructCodec<Journal, Codec<Journal>> {
  static constexpr std::string_view expected = "struct Journal";
  static constexpr auto fields = std::tuple{field("id", &Journal::id),
                                            field("time", &Journal::time),
                                            field("install_id", &Journal::install_id),
                                            field("title", &Journal::title),
                                            field("applied", &Journal::applied),
                                            defaulted("complete", &Journal::complete),
                                            field("undone", &Journal::undone),
                                            defaulted("backup_pruned", &Journal::backup_pruned)};
};

}  // namespace orvn::json
