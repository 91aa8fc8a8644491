// The one channel from the command layer to the pages: whatever thread posts,
// items reach the receiver on the main loop's thread, each thread's in the
// order it posted them, so an event never overtakes the answer before it.
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/page_bridge.hpp"
#include "shell/page_scheme.hpp"

using namespace orvn;
using namespace orvn::shell;

namespace {

struct Recorder final : OutboxReceiver {
  std::thread::id main_thread = std::this_thread::get_id();
  std::vector<app::Outgoing> items;
  bool off_main_thread = false;

  void deliver(app::Outgoing item) override {
    off_main_thread |= std::this_thread::get_id() != main_thread;
    items.push_back(std::move(item));
  }
};

// The poster's number and its sequence number, from either kind of item.
std::pair<int, int> origin_of(const app::Outgoing& item) {
  if (const auto* reply = std::get_if<app::Reply>(&item)) {
    return {static_cast<int>(reply->id / 1000), static_cast<int>(reply->id % 1000)};
  }
  const auto& event = std::get<app::Event>(item);
  return {std::stoi(event.name), std::stoi(event.payload)};
}

TEST(MainLoopOutbox, DeliversOnTheMainThreadInTheOrderOfPosting) {
  constexpr int kThreads = 4;
  constexpr int kEach = 400;
  MainLoopOutbox outbox;
  Recorder recorder;
  outbox.set_receiver(&recorder);

  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&outbox, t] {
      for (int i = 0; i < kEach; ++i) {
        // Answers and events alternate, as a command's answer and the event after it.
        if (i % 2 == 0) {
          outbox.post(app::Reply{static_cast<app::RequestId>(t * 1000 + i), app::Ok{"null"}});
        } else {
          outbox.post(app::Event{std::to_string(t), std::to_string(i)});
        }
      }
    });
  }
  // The main thread's own posts (the synchronous commands) join the same queue.
  outbox.post(app::Event{std::to_string(kThreads), "0"});
  for (auto& poster : posters) poster.join();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (recorder.items.size() < kThreads * kEach + 1 && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
  }
  ASSERT_EQ(recorder.items.size(), std::size_t{kThreads * kEach + 1});
  EXPECT_FALSE(recorder.off_main_thread);
  std::map<int, int> next;
  for (const auto& item : recorder.items) {
    const auto [poster, sequence] = origin_of(item);
    EXPECT_EQ(sequence, next[poster]++) << "poster " << poster;
  }
}

// Where a page whose web process ended is loaded again.
TEST(RestoredPage, ComesBackWhereItWasOrAtTheFirstPage) {
  struct Case {
    const char* was;
    const char* why;
    const char* again;
  };
  const Case cases[] = {
      {"orvn://app/index.html#/repos", "crashed", "orvn://app/index.html?restored=crashed#/repos"},
      {"orvn://app/index.html?restored=crashed#/a%23b", "memory", "orvn://app/index.html?restored=memory#/a%23b"},
      {"orvn://app/index.html", "crashed", "orvn://app/index.html?restored=crashed"},
      {"orvn://app", "crashed", "orvn://app/index.html?restored=crashed"},
      {"https://example.invalid/index.html#/repos", "crashed", "orvn://app/index.html?restored=crashed"},
      {nullptr, "crashed", "orvn://app/index.html?restored=crashed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(restored_page_uri(c.was, "index.html", c.why), c.again) << (c.was ? c.was : "no address");
  }
}

}  // namespace
