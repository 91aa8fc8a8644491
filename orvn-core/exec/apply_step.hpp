// One plan step carried out against one installation. Each kind changes
// files below the resource folder, the ReaPack registry or the component
// state, and answers the undo record that takes the change back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "exec/cancel.hpp"
#include "manager/error.hpp"
#include "manager/install.hpp"
#include "net/client.hpp"
#include "plan/step.hpp"
#include "plan/undo.hpp"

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
};

// Every file a step writes is renamed into place whole (without a flush of
// its own; the run flushes once at its end), so a failure or a kill never
// leaves half a file. What a step did before it failed stays.
Result<UndoInfo> apply_step(const Step& step, StepContext& context);

// The largest download a step or the pool accepts.
inline constexpr std::uint64_t kDownloadLimit = 536870912;

// A stage name below the stage folder. Names come from the planner and may
// hold folders; one that would leave the folder is refused all the same.
Result<std::filesystem::path> stage_path(const std::filesystem::path& stage_dir,
                                         std::string_view stage);

// `backup_dir`/files/<target>: where a file replaced or removed by a run is
// kept for the undo.
std::filesystem::path step_backup_path(const std::filesystem::path& backup_dir,
                                       std::string_view target);

}  // namespace orvn
