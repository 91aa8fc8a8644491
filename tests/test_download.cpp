// The watched download: the caller's answer within one poll of a result, a
// cancellation or a stall, with a worker that is never waited for.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "net/client.hpp"
#include "support/tls_server.hpp"

namespace orvn {
namespace {

using test::Reply;
using test::TlsServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr WatchTiming kFast{.poll = 50ms, .stall = 1000ms};

std::string url(std::string_view path) { return "https://dlcf.reaper.fm" + std::string(path); }

Reply stalled(std::size_t after, std::size_t size = 100) {
  Reply r = Reply::ok(std::string(size, 'x'));
  r.stall_after = after;
  return r;
}

Reply trickle(std::size_t pieces, std::chrono::milliseconds every) {
  Reply r = Reply::ok(std::string(pieces, 'x'));
  r.chunk_bytes = 1;
  r.chunk_delay = every;
  return r;
}

class Watched : public ::testing::Test {
 protected:
  struct Timed {
    Result<std::string> result;
    Clock::duration took;
  };
  Timed download(std::string_view path, WatchTiming timing = kFast) {
    AgentClient client(agent, timing);
    const auto start = Clock::now();
    auto result = client.download_with_watchdog(url(path), 1 << 20, cancel);
    return {std::move(result), Clock::now() - start};
  }
  void expect_error(const Timed& got, ErrorKind kind, const std::string& message) {
    ASSERT_FALSE(got.result) << message;
    EXPECT_EQ(got.result.error().kind(), kind);
    EXPECT_EQ(got.result.error().message(), message);
  }

  test::ProxyFreeEnvironment no_proxy_here;
  TlsServer server;
  HttpAgent agent = with_test_options(download_agent(""), server.client_options());
  CancelFlag cancel;
};

TEST_F(Watched, ReturnsTheBodyAsSoonAsItArrives) {
  server.on("/a.zip", Reply::ok("archive"));
  const Timed got = download("/a.zip", {.poll = 2000ms, .stall = 45000ms});
  ASSERT_TRUE(got.result) << got.result.error().message();
  EXPECT_EQ(*got.result, "archive");
  EXPECT_LT(got.took, 1000ms);
}

TEST_F(Watched, StallsCountFromTheLatestBodyData) {
  server.on("/silent", stalled(0));
  server.on("/halfway", stalled(50));
  for (const char* path : {"/silent", "/halfway"}) {
    const Timed got = download(path);
    expect_error(got, ErrorKind::Network, "network: " + url(path) + ": no data for 1 s");
    EXPECT_GE(got.took, 1000ms) << path;
    EXPECT_LT(got.took, 1500ms) << path;
  }
}

TEST_F(Watched, SlowSteadyBodyNeverStalls) {
  server.on("/trickle", trickle(8, 300ms));
  const Timed got = download("/trickle");
  ASSERT_TRUE(got.result) << got.result.error().message();
  EXPECT_EQ(*got.result, std::string(8, 'x'));
  EXPECT_GT(got.took, 2000ms);
}

TEST_F(Watched, SlowSteadyBodyEndsAtTheAgentsWholeRequestTimeOut) {
  server.on("/trickle", trickle(50, 100ms));
  agent = with_test_options(build_http_agent("", 5s, 1200ms), server.client_options());
  const Timed got = download("/trickle");
  ASSERT_FALSE(got.result);
  EXPECT_EQ(got.result.error().kind(), ErrorKind::Network);
  EXPECT_TRUE(got.result.error().message().starts_with("network: " + url("/trickle") + ": "));
  EXPECT_EQ(got.result.error().message().find("no data"), std::string::npos);
}

TEST_F(Watched, CancellationIsNoticedAtThePoll) {
  server.on("/silent", stalled(0));
  cancel.set();
  const Timed preset = download("/silent");
  expect_error(preset, ErrorKind::Cancelled, "cancelled: cancelled");
  EXPECT_LT(preset.took, 200ms);

  cancel.clear();
  std::thread canceller([this] {
    std::this_thread::sleep_for(300ms);
    cancel.set();
  });
  const Timed midway = download("/silent");
  canceller.join();
  expect_error(midway, ErrorKind::Cancelled, "cancelled: cancelled");
  EXPECT_GE(midway.took, 300ms);
  EXPECT_LT(midway.took, 500ms);
}

TEST_F(Watched, AResultThatArrivedWinsOverASetFlag) {
  server.on("/a.zip", Reply::ok("archive"));
  cancel.set();
  const Timed got = download("/a.zip", {.poll = 3000ms, .stall = 45000ms});
  ASSERT_TRUE(got.result) << got.result.error().message();
  EXPECT_EQ(*got.result, "archive");
}

TEST_F(Watched, RefusalsOfTheGetComeBackUnchangedAndAtOnce) {
  server.on("/moved", Reply::redirect("http://dlcf.reaper.fm/plain"));
  AgentClient client(agent, {.poll = 2000ms, .stall = 45000ms});
  const auto start = Clock::now();
  auto plain = client.download_with_watchdog("http://dlcf.reaper.fm/a.zip", 100, cancel);
  auto moved = client.download_with_watchdog(url("/moved"), 100, cancel);
  EXPECT_LT(Clock::now() - start, 1000ms);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "host not allowed: http://dlcf.reaper.fm/a.zip (not https)");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "host not allowed: http://dlcf.reaper.fm/plain (not https)");
}

// The stall message names the caller's URL, not where redirects led.
TEST_F(Watched, StallNamesTheUrlTheCallerPassed) {
  server.on("/latest", Reply::redirect("/files/v2.zip"));
  server.on("/files/v2.zip", stalled(0));
  expect_error(download("/latest"), ErrorKind::Network,
               "network: " + url("/latest") + ": no data for 1 s");
}

TEST_F(Watched, ALateResultOfAnAbandonedWorkerGoesNowhere) {
  std::atomic<int> calls = 0;
  server.on("/flaky", [&](const test::Request&) {
    if (calls++ > 0) return Reply::ok("second");
    Reply late = Reply::ok("first");
    late.chunk_bytes = 5;
    late.chunk_delay = 1500ms;
    return late;
  });
  expect_error(download("/flaky"), ErrorKind::Network,
               "network: " + url("/flaky") + ": no data for 1 s");
  const Timed second = download("/flaky", {.poll = 50ms, .stall = 5000ms});
  ASSERT_TRUE(second.result) << second.result.error().message();
  EXPECT_EQ(*second.result, "second");
  // Let the first worker finish and drop its body while this test still runs.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(calls.load(), 2);
}

TEST(RunWatched, WorkerEndingWithoutAResultIsReported) {
  CancelFlag cancel;
  auto got = run_watched([](const DownloadWatch&) -> Result<std::string> {
    throw std::runtime_error("boom");
  }, "https://dlcf.reaper.fm/a.zip", cancel, kFast);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Other);
  EXPECT_EQ(got.error().message(), "https://dlcf.reaper.fm/a.zip: download thread ended unexpectedly");
}

// Whatever the request holds is gone by the time its result is seen, even
// when letting go of it takes a while.
TEST(RunWatched, TheRequestIsReleasedBeforeItsResultArrives) {
  struct SlowToRelease {
    std::atomic<bool>* released;
    ~SlowToRelease() {
      std::this_thread::sleep_for(100ms);
      released->store(true);
    }
  };
  CancelFlag cancel;
  std::atomic<bool> released = false;
  auto held = std::make_shared<SlowToRelease>(&released);
  auto got = run_watched([held = std::move(held)](const DownloadWatch&) -> Result<std::string> {
    return std::string("ok");
  }, "https://x/y", cancel, {.poll = 10ms, .stall = 45000ms});
  ASSERT_TRUE(got);
  EXPECT_TRUE(released.load());
}

TEST(RunWatched, StampsAreMillisecondsSinceTheStart) {
  CancelFlag cancel;
  std::uint64_t stamped = 0;
  auto got = run_watched([&stamped](const DownloadWatch& watch) -> Result<std::string> {
    std::this_thread::sleep_for(120ms);
    watch.stamp_data();
    stamped = watch.state->last_data_ms.load();
    return std::string("ok");
  }, "https://x/y", cancel, kFast);
  ASSERT_TRUE(got);
  EXPECT_GE(stamped, 120u);
  EXPECT_LT(stamped, 400u);
}

}  // namespace
}  // namespace orvn
