// A download watched from the calling thread: the request runs on a worker
// of its own, and the caller gives up within one poll of a cancellation or a
// stall without waiting for the request to end; the request, told so, ends
// at its next look.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "manager/cancel.hpp"
#include "manager/error.hpp"

namespace orvn {

// Where the watchdog reads the time: the steady clock, or a test's own.
using WatchClock = std::function<std::chrono::steady_clock::time_point()>;

struct WatchState {
  // Whole milliseconds from the start instant to the latest body data.
  std::atomic<std::uint64_t> last_data_ms{0};
  // Set once the caller has given up waiting.
  std::atomic<bool> abandoned{false};
};

// What the request stamps as body data arrives, and asks whether anyone
// still waits for it: a cancelled or stalled download must not go on
// holding its connection, its thread and its memory for minutes.
struct DownloadWatch {
  std::shared_ptr<WatchState> state;
  WatchClock now;
  std::chrono::steady_clock::time_point start;

  void stamp_data() const;
  bool abandoned() const;
};

// The caller looks every `poll` of real time; a stall is `stall` without
// body data as `now` tells it.
struct WatchTiming {
  std::chrono::milliseconds poll{250};
  std::chrono::milliseconds stall{45'000};
  WatchClock now = [] { return std::chrono::steady_clock::now(); };
};

// The request as the worker runs it. It must own everything it uses: after
// a cancellation or a stall it outlives the call that started it.
using WatchedFetch = std::function<Result<std::string>(const DownloadWatch&)>;

// Runs `fetch` on a thread that is never joined and waits for its result.
// `url` is the caller's text, named by the messages of a stall and of a
// worker that ended without a result. The process's exit tells every worker
// still running that nobody waits for it, and waits until it has let go of
// what it holds.
Result<std::string> run_watched(WatchedFetch fetch, std::string_view url, const CancelFlag& cancel,
                                WatchTiming timing = {});

}  // namespace orvn
