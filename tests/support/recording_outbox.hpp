// An outbox that keeps every answer posted to it, with the thread that
// posted it, in order, and lets a test wait for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge.hpp"

namespace orvn::test {

class RecordingOutbox final : public app::Outbox {
 public:
  void post(app::Outgoing item) override {
    std::lock_guard lock(mutex_);
    if (auto* reply = std::get_if<app::Reply>(&item)) {
      replies_.push_back(*reply);
      threads_.push_back(std::this_thread::get_id());
    }
    changed_.notify_all();
  }

  // The answers so far, once there are `count` of them (or after 20 s).
  std::vector<app::Reply> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [&] { return replies_.size() >= count; });
    return replies_;
  }

  // The answer of call `id`, waiting for it; a refusal "no answer" when none came.
  app::Answer answer_of(app::RequestId id) {
    std::unique_lock lock(mutex_);
    const app::Reply* found = nullptr;
    changed_.wait_for(lock, kPatience, [&] {
      for (const app::Reply& reply : replies_) {
        if (reply.id == id) found = &reply;
      }
      return found != nullptr;
    });
    if (found == nullptr) return app::Refusal{"no answer"};
    return found->answer;
  }

  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  static constexpr std::chrono::seconds kPatience{20};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<app::Reply> replies_;
  std::vector<std::thread::id> threads_;
};

}  // namespace orvn::test
