// The client of a network catalog build at start-up: its lines, the proxy
// hint after the third failure, and the time budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "catalog/boot_log.hpp"
#include "support/fake_http.hpp"

namespace orvn {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const std::string kHint =
    "Several downloads failed. Behind a company proxy? Set it under Settings \u2192 Network.";

class BootLog : public ::testing::Test {
 protected:
  // The client may call the sink from several threads at once, so adding a line takes the lock.
  BootLineSink sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  // Hands over the collected lines and leaves the list empty, so each check sees only what was
  // logged since the one before.
  Lines lines() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

  test::FakeHttp http_;
  std::mutex mutex_;
  Lines lines_;
};

TEST_F(BootLog, StartAndFailureLinesWithOneHintOnTheThirdFailure) {
  http_.serve("https://example.test/ok.xml", "body");
  BootLogClient client(http_, sink());

  EXPECT_EQ(client.http_get("https://example.test/ok.xml", 10), "body");
  EXPECT_EQ(http_.last_limit(), 10u);
  EXPECT_EQ(lines(), (Lines{"Fetching example.test/ok.xml \u2026"}));

  const std::string error = "network: https://example.test/gone.xml: HTTP status 404";
  const Lines failed = {"Fetching example.test/gone.xml \u2026",
                        "Failed: example.test/gone.xml (" + error + ")"};
  // The loop goes one step past the third failure to show that the hint is not repeated. The
  // successful fetch before it does not count.
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    const auto answer = client.http_get("https://example.test/gone.xml", 10);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), error);  // handed on unchanged
    Lines expected = failed;
    if (n == 3) expected.push_back(kHint);
    EXPECT_EQ(lines(), expected);
  }
}

TEST_F(BootLog, AWatchedDownloadIsAnOrdinaryLoggedFetch) {
  BootLogClient client(http_, sink());
  CancelFlag cancel;
  // The flag is set before the call, yet the request is still made. The address is not served, so
  // there are two lines, one for the start and one for the failure.
  cancel.set();
  EXPECT_FALSE(client.download_with_watchdog("https://example.test/x", 5, cancel));
  EXPECT_EQ(http_.requests().size(), 1u);
  EXPECT_EQ(lines().size(), 2u);
}

TEST_F(BootLog, FetchesAfterTheBudgetAreSkippedSilently) {
  // The third argument is the moment the budget starts from. Moving it back by half the budget
  // leaves time for this fetch without any waiting.
  BootLogClient within(http_, sink(), std::chrono::steady_clock::now() - kBootFetchBudget / 2);
  http_.serve("https://example.test/a", "a");
  EXPECT_TRUE(within.http_get("https://example.test/a", 10));
  EXPECT_EQ(lines().size(), 1u);

  BootLogClient late(http_, sink(), std::chrono::steady_clock::now() - 61s);
  // Three tries, because three counted failures would bring the hint.
  for (int n = 0; n < 3; ++n) {
    const auto answer = late.http_get("https://example.test/a", 10);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), ErrorKind::Network);
    EXPECT_EQ(answer.error().message(),
              "network: example.test/a: skipped, the 60 s start budget is used up");
  }
  EXPECT_TRUE(lines().empty());  // no line, and no failure counted towards the hint
  // The one request is the fetch made within the budget. The late client never asked, although the
  // same address is served and would have answered.
  EXPECT_EQ(http_.requests().size(), 1u);
}

TEST_F(BootLog, SimultaneousFailuresSendTheHintOnce) {
  BootLogClient client(http_, sink());
  {
    // The threads join when the vector goes out of scope at the end of this block, so all lines
    // are in before they are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] { (void)client.http_get("https://example.test/down", 1); });
    }
  }
  const Lines all = lines();
  // Eight fetches with a start and a failure line each, plus one hint, make 17. The threads may
  // interleave, so only the numbers are checked and not the order.
  EXPECT_EQ(all.size(), 8u * 2u + 1u);
  EXPECT_EQ(std::ranges::count(all, kHint), 1);
}

TEST(BootShortUrl, DropsEveryLeadingScheme) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://www.reaper.fm/download.php?hashes=1", "www.reaper.fm/download.php?hashes=1"},
      {"http://example.test/x", "example.test/x"},
      {"https://https://example.test", "example.test"},
      {"https://http://http://example.test", "example.test"},
      {"http://https://example.test", "https://example.test"},
      {"HTTPS://example.test", "HTTPS://example.test"},
      {"example.test/https://x", "example.test/https://x"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(boot_short_url(url), shown) << url;
}

}  // namespace
}  // namespace orvn
