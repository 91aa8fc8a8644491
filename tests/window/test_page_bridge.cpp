// The one channel from the command layer to the pages: whatever thread posts,
// items reach the receiver on the main loop's thread, each thread's in the
// order it posted them, so an event never overtakes the answer before it.
// And the page itself when its web process ends: where it comes back, and
// how often.
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/page_bridge.hpp"
#include "shell/page_crash_limit.hpp"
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

// Whether a page whose web process ended is loaded again: now and then it is,
// three times within a minute it stops until the user asks for it again.
TEST(PageCrashLimit, ReloadsAnOccasionalEndAndStopsAtTheThirdWithinAMinute) {
  using enum AfterPageEnd;
  constexpr auto kCrashed = WEBKIT_WEB_PROCESS_CRASHED;
  constexpr auto kMemory = WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT;
  constexpr auto kByApi = WEBKIT_WEB_PROCESS_TERMINATED_BY_API;
  struct End {
    std::chrono::milliseconds at;
    WebKitWebProcessTerminationReason reason;
    AfterPageEnd want;
    bool try_again_before = false;
  };
  struct Case {
    std::string_view what;
    std::vector<End> ends;
  };
  using std::chrono_literals::operator""s;
  using std::chrono_literals::operator""ms;
  const Case cases[] = {
      {"one end", {{0s, kCrashed, Reload}}},
      {"one end out of memory", {{0s, kMemory, Reload}}},
      {"ends spread over more than a minute",
       {{0s, kCrashed, Reload}, {31s, kMemory, Reload}, {62s, kCrashed, Reload}, {93s, kCrashed, Reload},
        {124s, kCrashed, Reload}}},
      {"the third within a minute", {{0s, kCrashed, Reload}, {20s, kMemory, Reload}, {40s, kCrashed, Stop}}},
      {"the third a minute after the first", {{0s, kCrashed, Reload}, {30s, kCrashed, Reload}, {60s, kCrashed, Stop}}},
      {"the third just past a minute after the first",
       {{0s, kCrashed, Reload}, {30s, kCrashed, Reload}, {60001ms, kCrashed, Reload}, {61s, kCrashed, Stop}}},
      {"an end after the stop", {{0s, kCrashed, Reload}, {1s, kCrashed, Reload}, {2s, kCrashed, Stop}, {3s, kCrashed, Stop}}},
      {"try again after the stop",
       {{0s, kCrashed, Reload},
        {1s, kCrashed, Reload},
        {2s, kCrashed, Stop},
        {3s, kCrashed, Reload, true},
        {4s, kCrashed, Reload},
        {5s, kCrashed, Stop}}},
      {"ends by the program itself",
       {{0s, kByApi, Ignore},
        {1s, kCrashed, Reload},
        {2s, kByApi, Ignore},
        {3s, kCrashed, Reload},
        {4s, kByApi, Ignore},
        {5s, kByApi, Ignore},
        {6s, kCrashed, Stop}}},
  };
  const PageCrashLimit::Clock::time_point start{std::chrono::hours(1)};
  for (const Case& c : cases) {
    PageCrashLimit limit;
    for (std::size_t i = 0; i < c.ends.size(); ++i) {
      const End& end = c.ends[i];
      if (end.try_again_before) limit.start_afresh();
      EXPECT_EQ(limit.after_end(end.reason, start + end.at), end.want) << c.what << ", end " << i + 1;
    }
  }
}

}  // namespace
