#include "net/download.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace orvn {
namespace {

std::uint64_t elapsed_ms(const DownloadWatch& watch) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(watch.now() - watch.start).count());
}

// A one-shot channel from the worker to the caller. Either side may leave
// first; the shared state lives until both have.
struct Channel {
  std::mutex lock;
  std::condition_variable changed;
  std::optional<Result<std::string>> result;
  bool sender_gone = false;
};

// The worker's end: leaving without sending tells the caller the worker died.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  Sender(Sender&&) = default;
  ~Sender() {
    if (!channel_) return;
    std::lock_guard hold(channel_->lock);
    channel_->sender_gone = true;
    channel_->changed.notify_all();
  }
  void send(Result<std::string> value) {
    std::lock_guard hold(channel_->lock);
    channel_->result.emplace(std::move(value));
  }

 private:
  std::shared_ptr<Channel> channel_;
};

// The workers that have not yet let go of everything they hold. At the
// process's exit the HTTPS and TLS libraries free their shared state, and a
// worker still closing a connection there would meet it freed: the exit
// tells every worker that nobody waits any more and waits for them, a
// bounded time, since a told worker ends at its next look. Never destroyed,
// so that a worker that outlasts the wait still finds it.
class RunningWorkers {
 public:
  static RunningWorkers& instance() {
    static auto* const workers = new RunningWorkers;
    return *workers;
  }

  // Registered with the first worker, after the libraries that worker uses
  // registered their own exit-time cleanup: exit runs the later first.
  void enter() {
    std::call_once(hooked_, [] { std::atexit([] { instance().wind_down(); }); });
    std::lock_guard hold(lock_);
    ++count_;
  }
  void leave() {
    std::lock_guard hold(lock_);
    --count_;
    idle_.notify_all();
  }
  bool ending() const { return ending_.load(); }

 private:
  static constexpr std::chrono::seconds kExitWait{10};

  void wind_down() {
    ending_.store(true);
    std::unique_lock hold(lock_);
    idle_.wait_for(hold, kExitWait, [this] { return count_ == 0; });
  }

  std::once_flag hooked_;
  std::mutex lock_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
  std::atomic<bool> ending_{false};
};

// Counts a worker from before its thread starts, so a thread that never
// starts is not waited for, until the worker says it is done.
class WorkerPass {
 public:
  WorkerPass() { RunningWorkers::instance().enter(); }
  WorkerPass(WorkerPass&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
  WorkerPass& operator=(WorkerPass&&) = delete;
  ~WorkerPass() { done(); }
  void done() {
    if (std::exchange(counted_, false)) RunningWorkers::instance().leave();
  }

 private:
  bool counted_ = true;
};

void watch_and_fetch(WatchedFetch fetch, DownloadWatch watch, Sender sender) {
  std::optional<Result<std::string>> result;
  try {
    result.emplace(fetch(watch));
  } catch (...) {
    // Leaving without a result is what the caller reports.
  }
  // The request lets go of everything before the caller hears of it: once
  // answered, the caller may end the process, and a worker still freeing
  // library state then races with the process's exit-time cleanup.
  fetch = nullptr;
  if (result) sender.send(std::move(*result));
}

void watched_fetch_thread(WatchedFetch fetch, DownloadWatch watch, Sender sender, WorkerPass pass) {
  watch_and_fetch(std::move(fetch), std::move(watch), std::move(sender));
  pass.done();
}

}  // namespace

void DownloadWatch::stamp_data() const { state->last_data_ms.store(elapsed_ms(*this)); }

bool DownloadWatch::abandoned() const {
  return state->abandoned.load() || RunningWorkers::instance().ending();
}

Result<std::string> run_watched(WatchedFetch fetch, std::string_view url, const CancelFlag& cancel,
                                WatchTiming timing) {
  auto channel = std::make_shared<Channel>();
  const DownloadWatch watch{std::make_shared<WatchState>(), timing.now, timing.now()};
  // A worker that cannot be started leaves the task nothing sensible to do;
  // the exception ends it.
  std::thread(watched_fetch_thread, std::move(fetch), watch, Sender(channel), WorkerPass()).detach();

  // However the wait ends, the request learns that nobody waits for it.
  struct Abandon {
    WatchState& state;
    ~Abandon() { state.abandoned.store(true); }
  } abandon{*watch.state};
  std::unique_lock hold(channel->lock);
  while (true) {
    channel->changed.wait_for(hold, timing.poll,
                              [&] { return channel->result || channel->sender_gone; });
    if (channel->result) return std::move(*channel->result);
    if (channel->sender_gone) {
      return fail(CoreError::other(fmt::format("{}: download thread ended unexpectedly", url)));
    }
    if (cancel.is_set()) return fail(CoreError::cancelled());
    const std::uint64_t now = elapsed_ms(watch);
    const std::uint64_t last = watch.state->last_data_ms.load();
    const std::uint64_t idle = now > last ? now - last : 0;
    if (idle > static_cast<std::uint64_t>(timing.stall.count())) {
      return fail(CoreError::network(
          fmt::format("{}: no data for {} s",
                      url, std::chrono::duration_cast<std::chrono::seconds>(timing.stall).count())));
    }
  }
}

}  // namespace orvn
