/*
 * Chooses between reloading and giving up from a sliding window of recent process ends.
 */
#include "shell/page_crash_limit.hpp"

namespace orvn::shell {

AfterPageEnd PageCrashLimit::after_end(WebKitWebProcessTerminationReason reason, Clock::time_point at) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return AfterPageEnd::Ignore;
  std::erase_if(ends_, [at](Clock::time_point end) { return at - end > kWithin; });
  // The new end counts too: ends at 0, 20 and 50 seconds give Reload, Reload, Stop; with the third
  // at 70, the first has expired and it reloads.
  ends_.push_back(at);
  return ends_.size() < kEnds ? AfterPageEnd::Reload : AfterPageEnd::Stop;
}

void PageCrashLimit::start_afresh() { ends_.clear(); }

}  // namespace orvn::shell
