/*
 * Downloads a plan's files on several threads while the calling thread gathers the outcomes. The
 * workers share one PoolState: each claims a job index from an atomic counter, fetches, checks and
 * stores the file, then queues the outcome. The calling thread alone fills the set of ready names
 * and reports progress, until the queue is empty and every worker has signed off.
 */
#include "exec/download_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "exec/apply_step.hpp"
#include "manager/durable_write.hpp"
#include "manager/paths.hpp"
#include "net/checksum.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

struct JobResult {
  std::string stage;
  bool ok = false;
};

// The workers' results, handed to the pool's thread.
class ResultQueue {
 public:
  // Counts all workers before any thread starts; a count raised by the threads themselves could
  // still be zero at the first pop, which would end the loop at once.
  explicit ResultQueue(std::size_t workers) : running_(workers) {}

  void push(JobResult result) {
    {
      std::lock_guard lock(mutex_);
      results_.push_back(std::move(result));
    }
    ready_.notify_one();
  }
  void worker_done() {
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    ready_.notify_one();
  }
  // Nothing once every worker has ended and every result was taken.
  std::optional<JobResult> pop() {
    std::unique_lock lock(mutex_);
    // Waiting results win over the end: with two queued and no worker left, two pops deliver them
    // and the third answers nothing.
    ready_.wait(lock, [&] { return !results_.empty() || running_ == 0; });
    if (results_.empty()) return std::nullopt;
    JobResult result = std::move(results_.front());
    results_.pop_front();
    return result;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<JobResult> results_;
  std::size_t running_;
};

// Holds references, so the caller's objects must outlive the worker threads.
struct PoolState {
  const std::vector<DownloadJob>& jobs;
  const fs::path& stage_dir;
  HttpClient& client;
  const CancelFlag& cancel;
  std::atomic<std::size_t> next{0};
  ResultQueue results;
};

// The stage file is written as the run's other files, so a reader never
// sees part of it.
bool fetch_job(const DownloadJob& job, PoolState& state) {
  auto joined = stage_path(state.stage_dir, job.stage);
  if (!joined) return false;
  auto bytes = state.client.download_with_watchdog(job.url, kDownloadLimit, state.cancel);
  if (!bytes) return false;
  // The check runs on the bytes in memory, so data that fails it never reaches the stage folder.
  auto verified = verify_sha256(job.url, std::move(*bytes), job.sha256);
  return verified && replace_file_atomically(*joined, verified->bytes, {Durability::RenameOnly});
}

void download_pool_worker(PoolState& state) {
  while (!state.cancel.is_set()) {
    // Each worker gets its own index, and one past the end stops it: 10 jobs on 8 workers leave
    // the counter at 18 if nothing is cancelled.
    const std::size_t i = state.next.fetch_add(1);
    if (i >= state.jobs.size()) break;
    const DownloadJob& job = state.jobs[i];
    bool ok = false;
    // A worker's failure of any kind only makes its job not ready.
    try {
      ok = fetch_job(job, state);
    } catch (...) {
      ok = false;
    }
    state.results.push({job.stage, ok});
  }
  // Must follow the worker's last push and be reached on every way out of the loop, or pop could
  // end early or wait forever.
  state.results.worker_done();
}

}  // namespace

std::vector<DownloadJob> download_jobs(const std::vector<Step>& steps) {
  std::vector<DownloadJob> jobs;
  // The views point into `steps`, which stays put; views into `jobs` could dangle when that vector
  // grows.
  std::set<std::string_view> seen;
  for (const Step& step : steps) {
    const auto* d = std::get_if<step::Download>(&step);
    if (d && seen.insert(d->stage).second) jobs.push_back({d->url, d->sha256, d->stage});
  }
  return jobs;
}

std::set<std::string> download_pool(const std::vector<DownloadJob>& jobs, const fs::path& stage_dir,
                                    HttpClient& client, const CancelFlag& cancel,
                                    const ProgressFn& on_progress, std::uint64_t step_count) {
  std::set<std::string> ready;
  const std::size_t workers = std::min(jobs.size(), kMaxDownloadThreads);
  if (workers == 0) return ready;
  PoolState state{jobs, stage_dir, client, cancel, {}, ResultQueue(workers)};
  // Declared after `state`, so the threads are joined before it is destroyed, also when
  // `on_progress` throws.
  std::vector<std::jthread> threads;
  threads.reserve(workers);
  for (std::size_t k = 0; k < workers; ++k) {
    threads.emplace_back([&state] { download_pool_worker(state); });
  }
  std::size_t received = 0;
  while (auto result = state.results.pop()) {
    ++received;
    if (result->ok) ready.insert(std::move(result->stage));
    // With 23 jobs this reports at 1, 10, 20 and 23; a cancelled run may never reach the last.
    if (received == 1 || received % 10 == 0 || received == jobs.size()) {
      on_progress({fmt::format("Downloading {} of {} files", received, jobs.size()), 0, step_count});
    }
  }
  return ready;  // the threads join here, each having sent all it had
}

}  // namespace orvn
