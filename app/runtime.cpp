#include "runtime.hpp"

#include <malloc.h>

#include <system_error>
#include <thread>

namespace orvn::app {

// A catalog build allocates some 20 MB in small pieces, on its fetch
// workers and on the task's thread. Without a margin glibc grows each heap
// by what one request needs and hands freed space back at once, so the next
// build faults the same pages in again; with the margin every heap starts
// that large (and the main one grows in such steps) and keeps it when it
// shrinks. Each thread keeps its own arena: the workers allocate side by
// side, and on one shared arena they would mostly wait for its lock.
//
// Setting the margin also fixes glibc's mapping threshold where it starts,
// at 128 KiB, instead of raising it after a large block is freed. Every
// large text (a store's file, its new text, an answer) would then be a
// fresh mapping whose pages fault in one by one and go back when freed: a
// note saved into a 15 MB notes.json faulted in 36,600 pages. Blocks below
// 32 MiB, where glibc's own raising stops, come from the heaps instead, and
// their freed space serves the next large text.
void tune_allocator() {
  constexpr int kTopPad = 32 << 20;
  constexpr int kMapThreshold = 32 << 20;
  mallopt(M_TOP_PAD, kTopPad);
  mallopt(M_MMAP_THRESHOLD, kMapThreshold);
}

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
