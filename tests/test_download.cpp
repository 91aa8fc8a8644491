// The watched download: the caller's answer within one poll of a result, a
// cancellation or a stall, with a worker that is never waited for and that
// ends its transfer once given up. The stall rule is checked on a clock the
// tests move; what runs in real time gets bounds many times what it needs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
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

const WatchTiming kFast{.poll = 50ms, .stall = 1000ms};
// Only a cancel or a result can end a download within a test's time.
const WatchTiming kNoStall{.poll = 50ms, .stall = 30s};
// Polls so rare that only the result itself can wake the caller in time.
const WatchTiming kRarePolls{.poll = 120s, .stall = 600s};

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

// Waits until `done` holds, for at most ten seconds: many times what any
// wait here needs (the longest, for an idle transfer to be looked in on by
// the HTTPS library, is about a second).
bool eventually(const std::function<bool()>& done) {
  const auto give_up = Clock::now() + 10s;
  while (!done()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

template <class T>
bool ready(const std::future<T>& run) {
  return run.wait_for(0s) == std::future_status::ready;
}

// A watch clock that moves only when the test moves it. It counts its
// readings: the caller reads it once a poll, so the third reading after a
// change comes from a poll that began after the one that saw the change had
// gone on waiting.
class ManualClock {
 public:
  WatchClock clock() const {
    return [state = state_] {
      const Clock::time_point now = state->now.load();
      ++state->reads;
      return now;
    };
  }
  bool read_yet() const { return state_->reads.load() > 0; }
  void set(std::chrono::milliseconds since_zero) {
    state_->now = Clock::time_point{} + since_zero;
    mark_ = state_->reads.load();
  }
  // True once a poll has seen the time last set and waited on; false when
  // `run` ended instead.
  template <class T>
  bool still_waiting_after_a_look(const std::future<T>& run) const {
    eventually([&] { return state_->reads.load() >= mark_ + 3 || ready(run); });
    return !ready(run);
  }

 private:
  struct State {
    std::atomic<Clock::time_point> now{};
    std::atomic<int> reads{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  int mark_ = 0;
};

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
  // The download on a thread of its own, so the test can act meanwhile.
  std::future<Timed> start(std::string_view path, WatchTiming timing) {
    return std::async(std::launch::async, [this, path, timing] { return download(path, timing); });
  }

  test::ProxyFreeEnvironment no_proxy_here;
  TlsServer server;
  HttpAgent agent = with_test_options(download_agent("", {}), server.client_options());
  CancelFlag cancel;
};

TEST_F(Watched, ReturnsTheBodyAsSoonAsItArrives) {
  server.on("/a.zip", Reply::ok("archive"));
  const Timed got = download("/a.zip", kRarePolls);
  ASSERT_TRUE(got.result) << got.result.error().message();
  EXPECT_EQ(*got.result, "archive");
  EXPECT_LT(got.took, 60s) << "woken by the result, not by the poll";
}

TEST_F(Watched, StallsCountFromTheLatestBodyData) {
  server.on("/silent", stalled(0));
  server.on("/halfway", stalled(50));
  for (const char* path : {"/silent", "/halfway"}) {
    const Timed got = download(path);
    expect_error(got, ErrorKind::Network, "network: " + url(path) + ": no data for 1 s");
    EXPECT_GE(got.took, 1000ms) << path;
  }
}

// The client's own limit, on a clock the test moves rather than in 45 s of
// real time.
TEST_F(Watched, TheClientGivesUpAfterFortyFiveSecondsWithoutBodyData) {
  server.on("/silent", stalled(0));
  ManualClock clock;
  WatchTiming defaults;
  defaults.now = clock.clock();
  auto run = start("/silent", defaults);
  ASSERT_TRUE(eventually([&] { return server.open_connections() == 1; }));
  clock.set(45s);
  EXPECT_TRUE(clock.still_waiting_after_a_look(run));
  clock.set(45001ms);
  ASSERT_TRUE(eventually([&] { return ready(run); }));
  expect_error(run.get(), ErrorKind::Network, "network: " + url("/silent") + ": no data for 45 s");
}

// Pieces 80 ms apart, 25 times closer than the limit, for longer than it.
TEST_F(Watched, SlowSteadyBodyNeverStalls) {
  server.on("/trickle", trickle(30, 80ms));
  const Timed got = download("/trickle", {.poll = 50ms, .stall = 2000ms});
  ASSERT_TRUE(got.result) << got.result.error().message();
  EXPECT_EQ(*got.result, std::string(30, 'x'));
  EXPECT_GT(got.took, 2000ms);
}

TEST_F(Watched, SlowSteadyBodyEndsAtTheAgentsWholeRequestTimeOut) {
  server.on("/trickle", trickle(50, 100ms));
  agent = with_test_options(build_http_agent("", {}, 5s, 1200ms), server.client_options());
  const Timed got = download("/trickle", kNoStall);
  ASSERT_FALSE(got.result);
  EXPECT_EQ(got.result.error().kind(), ErrorKind::Network);
  EXPECT_TRUE(got.result.error().message().starts_with("network: " + url("/trickle") + ": "));
  EXPECT_EQ(got.result.error().message().find("no data"), std::string::npos);
}

TEST_F(Watched, CancellationIsNoticedAtThePoll) {
  server.on("/silent", stalled(0));
  cancel.set();
  expect_error(download("/silent", kNoStall), ErrorKind::Cancelled, "cancelled: cancelled");

  cancel.clear();
  auto midway = start("/silent", kNoStall);
  ASSERT_TRUE(eventually([&] { return server.open_connections() == 1; }));
  EXPECT_FALSE(ready(midway));
  cancel.set();
  expect_error(midway.get(), ErrorKind::Cancelled, "cancelled: cancelled");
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
  agent = with_test_options(download_agent("", {}), options);
  server.on("/silent", stalled(0));

  struct Case {
    const char* what;
    std::string url;
    std::function<int()> open;
    WatchTiming timing;
    ErrorKind kind;  // Cancelled: the test cancels once the connection is open
  };
  const Case cases[] = {
      {"cancelled in a handshake nobody answers", "https://reaper.fm/a.zip",
       [&] { return mute.open_connections(); }, kNoStall, ErrorKind::Cancelled},
      {"cancelled after the headers", url("/silent"), [&] { return server.open_connections(); },
       kNoStall, ErrorKind::Cancelled},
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
  const Timed got = download("/a.zip", kRarePolls);
  ASSERT_TRUE(got.result) << got.result.error().message();
  EXPECT_EQ(*got.result, "archive");
}

TEST_F(Watched, RefusalsOfTheGetComeBackUnchangedAndAtOnce) {
  server.on("/moved", Reply::redirect("http://dlcf.reaper.fm/plain"));
  AgentClient client(agent, kRarePolls);
  const auto started = Clock::now();
  auto plain = client.download_with_watchdog("http://dlcf.reaper.fm/a.zip", 100, cancel);
  auto moved = client.download_with_watchdog(url("/moved"), 100, cancel);
  EXPECT_LT(Clock::now() - started, 60s) << "woken by the refusal, not by the poll";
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
  const Timed second = download("/flaky", kNoStall);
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
  }, "https://x/y", cancel, {.poll = 10ms, .stall = 45s});
  ASSERT_TRUE(got);
  EXPECT_TRUE(released.load());
}

// What a child process reports when its exit found a worker still letting
// go of its request.
constexpr int kExitMetAWorker = 3;
std::atomic<bool> worker_started = false;
std::atomic<bool> worker_let_go = false;

// A request that runs until nobody waits for it and then takes a while to
// let go of what it holds, as a connection being closed does.
WatchedFetch fetch_until_abandoned() {
  struct SlowToRelease {
    ~SlowToRelease() {
      std::this_thread::sleep_for(200ms);
      worker_let_go = true;
    }
  };
  return [held = std::make_shared<SlowToRelease>()](const DownloadWatch& watch) -> Result<std::string> {
    worker_started = true;
    worker_started.notify_all();
    while (!watch.abandoned()) std::this_thread::sleep_for(1ms);
    return std::string("late");
  };
}

// The process ends, with std::exit, while a worker is still running: given
// up on by a cancel, or still fetching.
[[noreturn]] void exit_beside_a_worker(bool cancelled) {
  // Registered before any worker, so exit runs it after whatever waits for them.
  std::atexit([] {
    if (!worker_let_go) std::_Exit(kExitMetAWorker);
  });
  CancelFlag cancel;
  const WatchTiming timing{.poll = 1ms, .stall = 600s};
  if (cancelled) {
    cancel.set();
    (void)run_watched(fetch_until_abandoned(), "https://x/y", cancel, timing);
  } else {
    std::thread([&] { (void)run_watched(fetch_until_abandoned(), "https://x/y", cancel, timing); }).detach();
    worker_started.wait(false);
  }
  std::exit(0);
}

// A process that ends while a watched request winds down must not pull the
// HTTPS and TLS libraries' shared state from under it; each case runs in a
// fresh process of its own, where the first worker starts.
TEST(RunWatchedExit, TheProcessExitWaitsForItsWorkers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "abandoned by a cancel" : "still fetching");
    EXPECT_EXIT(exit_beside_a_worker(cancelled), ::testing::ExitedWithCode(0), "");
  }
}

TEST(RunWatched, StampsAreMillisecondsSinceTheStart) {
  CancelFlag cancel;
  ManualClock clock;
  WatchTiming timing = kFast;
  timing.now = clock.clock();
  std::uint64_t stamped = 0;
  auto got = run_watched([&stamped, &clock](const DownloadWatch& watch) -> Result<std::string> {
    clock.set(120ms);
    watch.stamp_data();
    stamped = watch.state->last_data_ms.load();
    return std::string("ok");
  }, "https://x/y", cancel, timing);
  ASSERT_TRUE(got);
  EXPECT_EQ(stamped, 120u);
}

// The rule itself: more than the limit without body data since the latest
// data came. The request stamps when the test says, then waits to be let go.
TEST(RunWatched, AStallIsMoreThanTheLimitSinceTheLatestData) {
  CancelFlag cancel;
  ManualClock clock;
  auto step = std::make_shared<std::atomic<int>>(0);
  auto fetch = [step](const DownloadWatch& watch) -> Result<std::string> {
    step->wait(0);
    watch.stamp_data();
    step->store(2);
    step->notify_all();
    step->wait(2);
    return std::string("late");
  };
  auto run = std::async(std::launch::async, [&] {
    return run_watched(fetch, "https://x/y", cancel, {.poll = 1ms, .stall = 1000ms, .now = clock.clock()});
  });
  ASSERT_TRUE(eventually([&] { return clock.read_yet(); }));  // the start is taken at 0
  clock.set(500ms);
  step->store(1);
  step->notify_all();
  step->wait(1);  // data at 500 ms
  clock.set(1400ms);
  EXPECT_TRUE(clock.still_waiting_after_a_look(run)) << "counted from the start, not from the data";
  clock.set(1500ms);
  EXPECT_TRUE(clock.still_waiting_after_a_look(run)) << "exactly the limit is not yet a stall";
  clock.set(1501ms);
  ASSERT_TRUE(eventually([&] { return ready(run); }));
  const Result<std::string> got = run.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "network: https://x/y: no data for 1 s");
  step->store(3);
  step->notify_all();
}

}  // namespace
}  // namespace orvn
