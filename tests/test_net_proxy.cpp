// The proxy setting: its check before saving, the way an agent uses it or
// the environment, and proxy credentials kept out of every message.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "net/http.hpp"
#include "net/proxy.hpp"
#include "support/testutil.hpp"
#include "support/tls_server.hpp"

namespace orvn {
namespace {

using test::ConnectProxy;
using test::Reply;
using test::ScopedEnv;
using test::TlsServer;
using namespace std::chrono_literals;

constexpr std::string_view kUrl = "https://dlcf.reaper.fm/pkg.zip";

TEST(ProxySetting, AcceptedOrRefusedWithTheReasonOnly) {
  for (std::string_view ok : {"", "   ", "proxy.example.org:3128", "http://proxy.example.org:8080",
                              "https://proxy.example.org", "socks5h://127.0.0.1:1080",
                              " http://bob:s3cret@proxy.example.org:3128 ", "bob:s3cret@proxy:3128"}) {
    EXPECT_TRUE(validate_proxy_setting(ok)) << ok;
  }
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"::::", "unsupported: invalid proxy URL: invalid proxy url"},
      {"http://", "unsupported: invalid proxy URL: invalid proxy url"},
      {"http://proxy:99999", "unsupported: invalid proxy URL: invalid proxy url"},
      {"http://bob:s3cret@[bad", "unsupported: invalid proxy URL: invalid proxy url"},
      {"ftp://bob:s3cret@proxy:21", "unsupported: invalid proxy URL: unsupported proxy scheme"},
  };
  for (const auto& [setting, message] : refused) {
    auto checked = validate_proxy_setting(setting);
    ASSERT_FALSE(checked) << setting;
    EXPECT_EQ(checked.error().kind(), ErrorKind::Unsupported);
    EXPECT_EQ(checked.error().message(), message);
  }
}

TEST(ProxySetting, SecretsAreHiddenInWrittenAndDecodedForm) {
  auto proxy = parse_proxy_address("http://bob:p%40ss@proxy.example.org:3128");
  ASSERT_TRUE(proxy);
  const std::string text =
      "CONNECT via bob:p%40ss@proxy failed; password p@ss; pair bob:p@ss; user bob";
  EXPECT_EQ(hide_secrets(text, proxy->secrets),
            "CONNECT via ***@proxy failed; password ***; pair ***; user bob");

  auto user_only = parse_proxy_address("http://token123@proxy.example.org");
  ASSERT_TRUE(user_only);
  EXPECT_EQ(hide_secrets("refused token123", user_only->secrets), "refused ***");
}

class ThroughProxy : public ::testing::Test {
 protected:
  ThroughProxy() { server.on("/pkg.zip", Reply::ok("zip bytes")); }

  Result<std::string> get_with(std::string_view setting, const HttpTestOptions& options) {
    const HttpAgent agent = with_test_options(build_http_agent(setting, {}, 5s, 10s), options);
    return http_get_with_redirects(agent, kUrl, 1000);
  }
  std::string proxy_url(const ConnectProxy& p, std::string_view userinfo = "") {
    return fmt::format("http://{}127.0.0.1:{}", userinfo, p.port());
  }

  test::ProxyFreeEnvironment no_proxy_here;
  TlsServer server;
};

TEST_F(ThroughProxy, SettingTunnelsToTheUrlsHost) {
  ConnectProxy proxy(server.port());
  auto body = get_with(proxy_url(proxy), server.ca_only());
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "zip bytes");
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"dlcf.reaper.fm:443"});
  EXPECT_EQ(server.requests().at(0).host, "dlcf.reaper.fm");
}

TEST_F(ThroughProxy, CredentialsAreSentAndNeverShown) {
  ConnectProxy proxy(server.port(), "bob:Tr0ub4dor");
  auto body = get_with(proxy_url(proxy, "bob:Tr0ub4dor@"), server.ca_only());
  ASSERT_TRUE(body) << body.error().message();

  auto refused = get_with(proxy_url(proxy, "bob:Wr0ngPass@"), server.ca_only());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Network);
  EXPECT_NE(refused.error().message().find("407"), std::string::npos) << refused.error().message();
  EXPECT_EQ(refused.error().message().find("Wr0ngPass"), std::string::npos);
}

// The client's own words can contain what a password happens to spell.
TEST_F(ThroughProxy, AgentHidesPasswordTextInTransportReasons) {
  auto setting = get_with("http://bob:port@127.0.0.1:1", server.ca_only());
  ASSERT_FALSE(setting);
  EXPECT_EQ(setting.error().message().find("port"), std::string::npos) << setting.error().message();
  EXPECT_NE(setting.error().message().find("***"), std::string::npos);

  ScopedEnv env("HTTPS_PROXY", "http://bob:port@127.0.0.1:1");
  auto from_env = get_with("", server.ca_only());
  ASSERT_FALSE(from_env);
  EXPECT_EQ(from_env.error().message().find("port"), std::string::npos) << from_env.error().message();
}

TEST_F(ThroughProxy, BlankSettingUsesTheEnvironmentAndABadOneNoProxyAtAll) {
  ConnectProxy proxy(server.port());
  ScopedEnv env("HTTPS_PROXY", proxy_url(proxy));

  auto via_env = get_with(" \t", server.ca_only());
  ASSERT_TRUE(via_env) << via_env.error().message();
  EXPECT_EQ(proxy.targets().size(), 1u);

  // A setting that does not parse switches the environment's proxy off too.
  auto direct = get_with("::::", server.client_options());
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(proxy.targets().size(), 1u);
}

}  // namespace
}  // namespace orvn
