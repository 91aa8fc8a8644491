#include "runtime.hpp"

#include <system_error>
#include <thread>

namespace orvn::app {

Runtime::Runtime() : state_(std::make_shared<State>()) {}

Runtime::~Runtime() { wait_idle(); }

void Runtime::spawn(std::move_only_function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->running;
  }
  auto finished = [](const std::shared_ptr<State>& state) {
    std::lock_guard lock(state->mutex);
    if (--state->running == 0) state->idle.notify_all();
  };
  try {
    std::thread([state = state_, task = std::move(task), finished]() mutable {
      task();
      // The task's captures (its request among them) go before the count drops,
      // so an idle runtime has no answer left to send.
      task = nullptr;
      finished(state);
    }).detach();
  } catch (const std::system_error&) {
    finished(state_);
  }
}

void Runtime::wait_idle() {
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [this] { return state_->running == 0; });
}

}  // namespace orvn::app
