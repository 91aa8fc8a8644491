// The parallel fetch of a plan's files before its steps run. The pool never
// fails: a file that did not arrive intact is simply not ready, and its own
// download step fetches it again and reports the error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "exec/progress.hpp"
#include "manager/cancel.hpp"
#include "net/client.hpp"
#include "plan/step.hpp"

namespace orvn {

struct DownloadJob {
  std::string url;
  std::optional<std::string> sha256;
  std::string stage;  // the file's name in the stage folder
  bool operator==(const DownloadJob&) const = default;
};

// One job per distinct stage name, in plan order; the first step naming a
// stage gives its URL and checksum.
std::vector<DownloadJob> download_jobs(const std::vector<Step>& steps);

inline constexpr std::size_t kMaxDownloadThreads = 8;

// Fetches the jobs on min(jobs, 8) threads and answers the stage names whose
// files are in place and checked. Reports "Downloading {} of {} files" after
// the first, every tenth and the last finished job, on the calling thread.
// Workers take no new job once `cancel` is set; every thread has ended when
// this returns.
std::set<std::string> download_pool(const std::vector<DownloadJob>& jobs,
                                    const std::filesystem::path& stage_dir, HttpClient& client,
                                    const CancelFlag& cancel, const ProgressFn& on_progress,
                                    std::uint64_t step_count);

}  // namespace orvn
