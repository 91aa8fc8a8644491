// How often a page whose web process keeps ending is loaded again: a page
// that takes its process down at every load (a fault of WebKit or of a
// driver) would otherwise start a new one for ever.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include <webkit2/webkit2.h>

namespace orvn::shell {

enum class AfterPageEnd {
  Ignore,  // the program ended the process itself
  Reload,
  Stop,    // the window shows that the page is no longer reloaded
};

class PageCrashLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kEnds = 3;
  static constexpr Clock::duration kWithin = std::chrono::minutes(1);

  // The page's web process ended at `at`; the clock is the caller's, so the
  // rule can be checked without waiting.
  AfterPageEnd after_end(WebKitWebProcessTerminationReason reason, Clock::time_point at);

  // The user asked for the page again: the ends before no longer count.
  void start_afresh();

  // The ends counted within kWithin of the last one.
  std::size_t recent_ends() const { return ends_.size(); }

 private:
  std::vector<Clock::time_point> ends_;
};

}  // namespace orvn::shell
