// Where the asynchronous commands run: each task on a thread of its own, so
// a command that waits (a catalog build, a download, the folder dialog)
// holds up no other. Tasks are never joined one by one; wait_idle() lets a
// front end wait until every task it started has ended.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace orvn::app {

// Sets the allocator up for the catalog work of the command tasks; call it
// first thing in main, before any thread starts.
void tune_allocator();

class Runtime {
 public:
  Runtime();
  ~Runtime();  // waits for every task
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the task at once. When no thread can be started the task is
  // dropped unrun, which for a command's task answers its request.
  void spawn(std::move_only_function<void()> task);
  void wait_idle();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;
  };
  // Shared with the threads, which still touch it after their task ended.
  std::shared_ptr<State> state_;
};

}  // namespace orvn::app
