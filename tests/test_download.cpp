// The watched download: the caller's answer within one poll of a result, a
// cancellation or a stall, with a worker that is never waited for.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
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

// Waits until `done` holds, for at most ten seconds: ten times the longest
// an idle transfer goes before the HTTPS library looks in on it.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = Clock::now() + 10s;
  while (!done()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A request given up on, by a cancel or a stall, closes its connection
// wherever it was, rather than hold it until the agent's own time-outs
// (20 s to connect and shake hands, 600 s in all).
TEST_F(Watched, AnAbandonedRequestClosesItsConnection) {
  test::LoopbackListener* self = nullptr;
  test::LoopbackListener mute([&self](int fd) { self->wait_for_close(fd); });
  self = &mute;
  HttpTestOptions options = server.client_options();
  options.connect_to.insert(options.connect_to.begin(),
                            "reaper.fm:443:127.0.0.1:" + std::to_string(mute.port()));
  agent = with_test_options(download_agent(""), options);
  server.on("/silent", stalled(0));

  const WatchTiming no_stall{.poll = 50ms, .stall = 30s};
  struct Case {
    const char* what;
    std::string url;
    std::function<int()> open;
    WatchTiming timing;
    ErrorKind kind;  // Cancelled: the test cancels once the connection is open
  };
  const Case cases[] = {
      {"cancelled in a handshake nobody answers", "https://reaper.fm/a.zip",
       [&] { return mute.open_connections(); }, no_stall, ErrorKind::Cancelled},
      {"cancelled after the headers", url("/silent"), [&] { return server.open_connections(); },
       no_stall, ErrorKind::Cancelled},
      {"stalled after the headers", url("/silent"), [&] { return server.open_connections(); }, kFast,
       ErrorKind::Network},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cancel.clear();
    AgentClient client(agent, c.timing);
    auto got = std::async(std::launch::async,
                          [&] { return client.download_with_watchdog(c.url, 1 << 20, cancel); });
    ASSERT_TRUE(eventually([&] { return c.open() == 1; }));
    if (c.kind == ErrorKind::Cancelled) cancel.set();
    const Result<std::string> result = got.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_TRUE(eventually([&] { return c.open() == 0; })) << "the connection is still open";
  }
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
  server.on("/flaky", [&](const test::Request&) { return calls++ > 0 ? Reply::ok("second") : stalled(0); });
  expect_error(download("/flaky"), ErrorKind::Network,
               "network: " + url("/flaky") + ": no data for 1 s");
  const Timed second = download("/flaky", {.poll = 50ms, .stall = 30s});
  ASSERT_TRUE(second.result) << second.result.error().message();
  EXPECT_EQ(*second.result, "second");
  // The first worker ends, and sends its result to nobody, while this test
  // still runs.
  EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; }));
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
