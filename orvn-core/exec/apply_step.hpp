// One plan step carried out against one installation. Each kind changes
// files below the resource folder, the ReaPack registry or the component
// state, and answers the undo record that takes the change back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <string>
#include <string_view>

#include "exec/file_edits.hpp"
#include "manager/cancel.hpp"
#include "manager/durable_write.hpp"
#include "manager/error.hpp"
#include "manager/install.hpp"
#include "net/client.hpp"
#include "plan/step.hpp"
#include "plan/undo.hpp"
#include "registry/reapack_registry.hpp"

namespace orvn {

// A placed file's target (as the step wrote it) to the SHA-256 of the bytes
// placed there during this run.
using RunMap = std::map<std::string, std::string>;

// What the steps of one run share.
struct StepContext {
  const Install& install;
  HttpClient& client;
  const CancelFlag& cancel;
  std::filesystem::path stage_dir;   // exists while the run lasts
  std::filesystem::path backup_dir;  // made by the first step that keeps a copy
  RunMap run_map;
  // Where the steps wrote, for the sync at the run's end.
  WrittenFileSystems written;
  // A step of this run made reapack.ini where there was none: later steps
  // keep no copy of it as the file from before the run.
  bool made_reapack_ini = false;
  // The key map, INI files and component state, written when the run flushes.
  FileEdits edits{install, written};
  // One registry connection for the run, opened by its first registry step.
  std::optional<ReapackRegistry> registry;
  WriteAhead write_ahead;

  Status before_change(const UndoInfo& undo) const { return write_ahead ? write_ahead(undo) : Status{}; }
};

// Every file a step writes is renamed into place whole (without a flush of
// its own; the run flushes once at its end), so a failure or a kill never
// leaves half a file. The key map, INI files and the component state are
// edited in `context.edits`, which the caller flushes. A step that changes
// something hands its undo record to `context.write_ahead` first; a step
// that fails has changed nothing.
Result<UndoInfo> apply_step(const Step& step, StepContext& context);

// The largest download a step or the pool accepts.
inline constexpr std::uint64_t kDownloadLimit = 536870912;

// A stage name below the stage folder. Names come from the planner and may
// hold folders; one that would leave the folder is refused all the same.
Result<std::filesystem::path> stage_path(const std::filesystem::path& stage_dir,
                                         std::string_view stage);

// Whether something stands at `path` (a link counts; a path that cannot be
// examined does not).
bool target_exists(const std::filesystem::path& path);

// Copies the file at `destination` to the run's step backups under
// `target`, unless a copy is there already: the first copy of a target
// within a run holds the file from before the run. Answers the copy's path.
Result<std::filesystem::path> keep_step_backup(const std::filesystem::path& destination,
                                               const StepContext& context, std::string_view target);

// `backup_dir`/files/<target>: where a file replaced or removed by a run is
// kept for the undo.
std::filesystem::path step_backup_path(const std::filesystem::path& backup_dir,
                                       std::string_view target);

}  // namespace orvn
