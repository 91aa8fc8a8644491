// The GET every fetch goes through, against the loopback TLS server: what
// it sends, how it reads bodies, how it follows and refuses redirects, and
// what each failure says.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "net/checksum.hpp"
#include "net/hosts.hpp"
#include "net/http.hpp"
#include "support/tls_server.hpp"

namespace orvn {
namespace {

using test::Reply;
using test::TlsServer;
using namespace std::chrono_literals;

constexpr std::string_view kBase = "https://dlcf.reaper.fm";

std::string url(std::string_view path) { return std::string(kBase) + std::string(path); }

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(42);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

class Fetch : public ::testing::Test {
 protected:
  Result<std::string> get(std::string_view path, std::uint64_t limit = 1 << 20) {
    return http_get_with_redirects(agent, url(path), limit);
  }
  void expect_error(const Result<std::string>& got, ErrorKind kind, const std::string& message) {
    ASSERT_FALSE(got) << "unexpected body for " << message;
    EXPECT_EQ(got.error().kind(), kind) << got.error().message();
    EXPECT_EQ(got.error().message(), message);
  }

  test::ProxyFreeEnvironment no_proxy_here;
  TlsServer server;
  HttpAgent agent = with_test_options(api_agent("", {}), server.client_options());
};

TEST_F(Fetch, SendsOneGetWithOwnAgentAndAsksForGzip) {
  server.on("/index.xml", Reply::ok("<index/>"));
  auto body = get("/index.xml");
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "<index/>");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/index.xml");
  EXPECT_EQ(seen[0].host, "dlcf.reaper.fm");
  EXPECT_EQ(seen[0].user_agent, "Orvenast/1.4.4");
  EXPECT_NE(seen[0].accept_encoding.find("gzip"), std::string::npos);
}

TEST_F(Fetch, UrlInCapitalsReachesTheLowerCaseHost) {
  server.on("/A", Reply::ok("x"));
  auto body = http_get_with_redirects(agent, "HTTPS://DLCF.REAPER.FM:443/A", 10);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(server.requests().at(0).host, "dlcf.reaper.fm");
}

// The limit applies to the body as the caller gets it, after decoding.
TEST_F(Fetch, LimitAppliesToTheDecodedBody) {
  const std::string text(5000, 'a');
  const std::string noise = random_bytes(1000);
  auto gz = [](std::string body) {
    Reply r = Reply::ok(std::move(body));
    r.gzip = true;
    return r;
  };
  server.on("/text.gz", gz(text));
  server.on("/noise.gz", gz(noise));
  server.on("/plain", Reply::ok(text));

  struct Case {
    std::string path;
    std::uint64_t limit;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"/text.gz", 5000, text},     // compresses to far below the limit
      {"/text.gz", 4999, {}},       // ...but decodes to one byte more
      {"/noise.gz", 1000, noise},   // compressed form is larger than the limit
      {"/plain", 5000, text},
      {"/plain", 4999, {}},         // refused on its length alone
  };
  for (const Case& c : cases) {
    auto got = get(c.path, c.limit);
    if (c.body) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, *c.body) << c.path;
    } else {
      expect_error(got, ErrorKind::Network,
                   fmt::format("network: {}: the response body is larger than request limit: {}",
                               url(c.path), c.limit));
    }
  }
}

// Large bodies are filled into memory made ready beside the transfer.
TEST_F(Fetch, LargeBodiesArriveWhole) {
  const std::string big = random_bytes(12 << 20);
  server.on("/big.tar.xz", Reply::ok(big));
  auto body = get("/big.tar.xz", 512 << 20);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_TRUE(*body == big);
}

TEST_F(Fetch, FollowsEightRedirectsAndRefusesTheNinth) {
  for (int i = 0; i < 9; ++i) {
    server.on("/r" + std::to_string(i), Reply::redirect(url("/r" + std::to_string(i + 1))));
  }
  server.on("/r8", Reply::ok("end of eight"));
  auto eight = get("/r0");
  ASSERT_TRUE(eight) << eight.error().message();
  EXPECT_EQ(*eight, "end of eight");

  server.on("/r8", Reply::redirect(url("/r9")));
  server.on("/r9", Reply::ok("never read"));
  expect_error(get("/r0"), ErrorKind::Other, url("/r0") + ": too many redirects");
  EXPECT_EQ(server.requests().back().target, "/r8");
}

TEST_F(Fetch, RedirectsResolveAgainstTheCurrentUrl) {
  server.on("/rel", Reply::redirect("/files/a.zip", 301));
  server.on("/files/a.zip", Reply::redirect("b.zip", 307));
  server.on("/files/b.zip", Reply::redirect("https://github.com/final", 308));
  server.on("/final", Reply::ok("done"));
  auto body = get("/rel");
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "done");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].target, "/files/b.zip");
  EXPECT_EQ(seen[3].host, "github.com");
}

// A redirect's own body is never waited for.
TEST_F(Fetch, AnswersOtherThanOkEndAtTheirHeaders) {
  Reply stalled_redirect = Reply::redirect("/ok");
  stalled_redirect.body = std::string(1000, 'x');
  stalled_redirect.stall_after = 0;
  Reply stalled_missing = Reply::status_only(404);
  stalled_missing.body = std::string(1000, 'x');
  stalled_missing.stall_after = 0;
  server.on("/stalled-redirect", stalled_redirect);
  server.on("/stalled-missing", stalled_missing);
  server.on("/ok", Reply::ok("ok"));

  // A client that waited for those bodies would end at this time-out instead.
  agent = with_test_options(build_http_agent("", {}, 10s, 10s), server.client_options());
  auto body = get("/stalled-redirect");
  ASSERT_TRUE(body) << body.error().message();
  expect_error(get("/stalled-missing"), ErrorKind::Other, url("/stalled-missing") + ": HTTP 404");
}

TEST_F(Fetch, RedirectRefusalsNameTheTarget) {
  struct Case {
    Reply reply;
    ErrorKind kind;
    std::string message;
  };
  Reply non_ascii = Reply::redirect("/caf\xc3\xa9");
  const Case cases[] = {
      {Reply::redirect("http://dlcf.reaper.fm/x"), ErrorKind::HostNotAllowed,
       "host not allowed: http://dlcf.reaper.fm/x (not https)"},
      {Reply::redirect("https://dlcf.reaper.fm:8443/x"), ErrorKind::HostNotAllowed,
       "host not allowed: https://dlcf.reaper.fm:8443/x (credentials/port)"},
      {Reply::redirect("https://user:hunter2@dlcf.reaper.fm/x"), ErrorKind::HostNotAllowed,
       "host not allowed: https://user:***@dlcf.reaper.fm/x (credentials/port)"},
      {Reply::redirect("https://evil.example.net/x"), ErrorKind::HostNotAllowed,
       "host not allowed: evil.example.net"},
      {Reply::redirect("https://reaper.fm./x"), ErrorKind::HostNotAllowed,
       "host not allowed: reaper.fm."},
      {Reply::redirect("https://[::1/x"), ErrorKind::Parse, "parse redirect: Bad IPv6 address"},
      {Reply::status_only(300), ErrorKind::Other, url("/t") + ": redirect without location"},
      {Reply::status_only(304), ErrorKind::Other, url("/t") + ": redirect without location"},
      {Reply::redirect(""), ErrorKind::Other, url("/t") + ": redirect without location"},
      {non_ascii, ErrorKind::Other, url("/t") + ": redirect without location"},
      {Reply::status_only(204), ErrorKind::Other, url("/t") + ": HTTP 204"},
      {Reply::status_only(404), ErrorKind::Other, url("/t") + ": HTTP 404"},
      {Reply::status_only(500), ErrorKind::Other, url("/t") + ": HTTP 500"},
  };
  for (const Case& c : cases) {
    server.on("/t", c.reply);
    expect_error(get("/t"), c.kind, c.message);
  }
}

TEST_F(Fetch, TransportFailuresAreNetworkErrorsNamingTheUrl) {
  const ApprovedHosts approved({"nosan.example.org"});
  const std::string port = std::to_string(server.port());
  const HttpAgent untrusted = with_test_options(
      api_agent("", approved), {.ca_file = "", .connect_to = server.client_options().connect_to});
  const HttpAgent wrong_name = with_test_options(
      api_agent("", approved), {.ca_file = server.pki().ca_file().string(),
                                .connect_to = {"nosan.example.org:443:127.0.0.1:" + port}});
  const HttpAgent closed_port = with_test_options(
      api_agent("", approved), {.ca_file = server.pki().ca_file().string(),
                                .connect_to = {"dlcf.reaper.fm:443:127.0.0.1:1"}});
  const std::pair<const HttpAgent*, std::string> cases[] = {
      {&untrusted, url("/a")},
      {&wrong_name, "https://nosan.example.org/a"},
      {&closed_port, url("/a")},
  };
  for (const auto& [which, target] : cases) {
    auto got = http_get_with_redirects(*which, target, 100);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::Network) << got.error().message();
    EXPECT_TRUE(got.error().message().starts_with("network: " + target + ": "))
        << got.error().message();
  }
}

TEST_F(Fetch, WholeRequestTimeOutEndsASlowBody) {
  Reply slow = Reply::ok(std::string(20, 'x'));
  slow.chunk_bytes = 1;
  slow.chunk_delay = 100ms;
  server.on("/slow", slow);
  agent = with_test_options(build_http_agent("", {}, 5s, 700ms), server.client_options());
  auto got = get("/slow");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Network);
  EXPECT_TRUE(got.error().message().starts_with("network: " + url("/slow") + ": "));
}

// Each answer waits until all eight requests are in, so they can only all
// succeed when they run at the same time.
TEST_F(Fetch, EightTransfersRunAtOnce) {
  std::atomic<int> arrived = 0;
  server.on("/together", [&](const test::Request&) {
    ++arrived;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (arrived < 8 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
    return Reply::ok(arrived >= 8 ? "together" : "alone");
  });
  std::vector<std::thread> threads;
  std::vector<std::string> bodies(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto got = get("/together");
      bodies[i] = got ? *got : got.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& body : bodies) EXPECT_EQ(body, "together");
  EXPECT_EQ(server.max_concurrent(), 8);
}

TEST(Checksum, VerifiesInEitherLetterCase) {
  const std::string abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = abc_digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));

  for (std::optional<std::string_view> expected :
       {std::optional<std::string_view>(), std::optional<std::string_view>(abc_digest),
        std::optional<std::string_view>(upper)}) {
    auto ok = verify_sha256("https://x/a.zip", "abc", expected);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->bytes, "abc");
    EXPECT_EQ(ok->sha256, abc_digest);
  }
  struct Case {
    std::string expected;
    std::string shown;
  };
  const Case refused[] = {
      {"AB", "ab"},
      {upper.substr(0, 63), abc_digest.substr(0, 63)},
      {std::string(64, 'g'), std::string(64, 'g')},
  };
  for (const Case& c : refused) {
    auto bad = verify_sha256("https://x/a.zip", "abc", c.expected);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::Checksum);
    EXPECT_EQ(bad.error().message(), "checksum mismatch for https://x/a.zip: expected " + c.shown +
                                         ", got " + abc_digest);
  }
}

}  // namespace
}  // namespace orvn
