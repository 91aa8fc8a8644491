// The one switch through which the user stops a running apply, backup or
// restore. Long operations read it between units of work; only the command
// layer sets and clears the process-wide instance.
#pragma once

#include <atomic>

namespace orvn {

class CancelFlag {
 public:
  void set() noexcept { flag_.store(true, std::memory_order_relaxed); }
  void clear() noexcept { flag_.store(false, std::memory_order_relaxed); }
  bool is_set() const noexcept { return flag_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> flag_{false};
};

// The instance shared by the whole process. Tests make their own flags.
CancelFlag& process_cancel_flag();

}  // namespace orvn
