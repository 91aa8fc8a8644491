// The throttle of backup and restore progress: at most one event per 80 ms,
// the first report and every report whose done count reached its total
// always sent. A dropped report costs one clock read and one comparison.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "backup/writer.hpp"

namespace orvn::app {

class BackupThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = Clock::time_point (*)();
  static constexpr auto kInterval = std::chrono::milliseconds(80);

  explicit BackupThrottle(NowFn now = &Clock::now)
      : now_(now), last_(ticks(now() - std::chrono::seconds(1))) {}

  // Whether to emit this report; when so, it counts as emitted now. Safe to
  // call from several threads: only one of two racing reports wins a slot.
  bool pass(const BackupProgress& report) noexcept {
    const std::int64_t now = ticks(now_());
    std::int64_t last = last_.load(std::memory_order_relaxed);
    const bool final = report.done >= report.total;
    while (true) {
      if (!final && now - last < interval_ticks()) return false;
      if (last_.compare_exchange_weak(last, now, std::memory_order_relaxed)) return true;
    }
  }

 private:
  static std::int64_t ticks(Clock::time_point t) noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  static constexpr std::int64_t interval_ticks() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(kInterval).count();
  }

  NowFn now_;
  std::atomic<std::int64_t> last_;
};

}  // namespace orvn::app
