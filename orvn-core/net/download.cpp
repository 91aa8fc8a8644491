#include "net/download.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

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

void watched_fetch_thread(WatchedFetch fetch, DownloadWatch watch, Sender sender) {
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

}  // namespace

void DownloadWatch::stamp_data() const { state->last_data_ms.store(elapsed_ms(*this)); }

bool DownloadWatch::abandoned() const { return state->abandoned.load(); }

Result<std::string> run_watched(WatchedFetch fetch, std::string_view url, const CancelFlag& cancel,
                                WatchTiming timing) {
  auto channel = std::make_shared<Channel>();
  const DownloadWatch watch{std::make_shared<WatchState>(), timing.now, timing.now()};
  // A worker that cannot be started leaves the task nothing sensible to do;
  // the exception ends it.
  std::thread(watched_fetch_thread, std::move(fetch), watch, Sender(channel)).detach();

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
