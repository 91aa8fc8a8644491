// The watched download with its real limits and the real clock: a server
// that answers with its headers and then nothing is given up after 45 s.
// Labelled slow; test_download checks the same limit on a clock it moves.
#include <gtest/gtest.h>

#include "net/client.hpp"
#include "support/tls_server.hpp"

namespace orvn {
namespace {

using test::Reply;
using test::TlsServer;
using namespace std::chrono_literals;

TEST(WatchedSlow, HeadersThenSilenceStallAfterFortyFiveSeconds) {
  test::ProxyFreeEnvironment no_proxy_here;
  TlsServer server;
  Reply silent = Reply::ok(std::string(100, 'x'));
  silent.stall_after = 0;
  server.on("/silent", silent);
  AgentClient client(with_test_options(download_agent("", {}), server.client_options()));
  CancelFlag cancel;

  const auto start = std::chrono::steady_clock::now();
  auto got = client.download_with_watchdog("https://dlcf.reaper.fm/silent", 536'870'912, cancel);
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Network);
  EXPECT_EQ(got.error().message(), "network: https://dlcf.reaper.fm/silent: no data for 45 s");
  EXPECT_GE(took, 45000ms);
}

}  // namespace
}  // namespace orvn
