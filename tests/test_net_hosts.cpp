// Which URLs a download may use: the built-in hosts, the user's approved
// hosts, the normalisation of offered hosts, and the admission refusals.
#include <gtest/gtest.h>

#include <algorithm>

#include "net/hosts.hpp"
#include "net/url.hpp"

namespace orvn {
namespace {

TEST(Hosts, BuiltInHostsAreDistinctLowerCaseNamesAndAlwaysAllowed) {
  EXPECT_EQ(BUILTIN_HOSTS.size(), 15u);
  for (std::string_view host : BUILTIN_HOSTS) {
    EXPECT_EQ(validate_approval_host(host), std::string(host)) << host;
    EXPECT_TRUE(host_allowlist_check(host, ApprovedHosts{})) << host;
    EXPECT_EQ(std::ranges::count(BUILTIN_HOSTS, host), 1) << host;
  }
  EXPECT_EQ(BUILTIN_HOSTS[11], ORVN_MAKER_SITE_HOST);
  EXPECT_EQ(BUILTIN_HOSTS[12], "www." ORVN_MAKER_SITE_HOST);
}

TEST(Hosts, AllowListMatchesWholeNamesOnly) {
  const ApprovedHosts approved({"approved.example.org"});
  struct Case {
    std::string host;
    bool allowed;
  };
  const Case cases[] = {
      {"github.com", true},          {"GitHub.COM", true},
      {"approved.example.org", true}, {"APPROVED.example.org", true},
      {"api.github.com", true},      {"gist.github.com", false},
      {"github.com.", false},        {"example.org", false},
      {"x.approved.example.org", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(host_allowlist_check(c.host, approved), c.allowed) << c.host;
}

TEST(Hosts, ApprovalNormalisesOrRefuses) {
  struct Case {
    std::string text;
    std::optional<std::string> normalised;
  };
  const Case cases[] = {
      {"  Mirror.Example.ORG \t", "mirror.example.org"},
      {"\u00a0cdn.example.org\u3000", "cdn.example.org"},  // Unicode blanks are trimmed
      {"123.example.org", "123.example.org"},
      {"a-b.c-d.example", "a-b.c-d.example"},
      {std::string(249, 'a') + ".org", std::string(249, 'a') + ".org"},  // 253 bytes
      {std::string(250, 'a') + ".org", std::nullopt},                    // 254 bytes
      {"", std::nullopt},
      {"   ", std::nullopt},
      {".example.org", std::nullopt},
      {"example.org.", std::nullopt},
      {"-example.org", std::nullopt},
      {"example.org-", std::nullopt},
      {"a..example.org", std::nullopt},
      {"intranet", std::nullopt},
      {"192.168.1.10", std::nullopt},
      {"10.0", std::nullopt},
      {"localhost", std::nullopt},
      {"web.localhost", std::nullopt},
      {"printer.local", std::nullopt},
      {"db.internal", std::nullopt},
      {"nas.lan", std::nullopt},
      {"under_score.example.org", std::nullopt},
      {"b\xc3\xbc" "cher.example", std::nullopt},
      {"example.org:8443", std::nullopt},
      {"example.org/path", std::nullopt},
      {"two words.example.org", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_approval_host(c.text), c.normalised) << c.text;
}

// A list keeps the names approval accepts, in their normal form; adding to
// it keeps what it held, and a list handed out earlier stays as it was.
TEST(Hosts, ApprovedListsKeepNormalisedNamesAndGrowAsNewValues) {
  const ApprovedHosts first({"Mirror.Example.org", "bad host.example.org", "mirror.example.org"});
  EXPECT_TRUE(host_allowlist_check("mirror.example.org", first));
  EXPECT_FALSE(host_allowlist_check("bad host.example.org", first));

  const ApprovedHosts more = first.with({"other.example.org", "localhost"});
  EXPECT_TRUE(host_allowlist_check("mirror.example.org", more));
  EXPECT_TRUE(host_allowlist_check("other.example.org", more));
  EXPECT_FALSE(host_allowlist_check("localhost", more));
  EXPECT_FALSE(host_allowlist_check("other.example.org", first));
}

TEST(Hosts, DownloadUrlAdmission) {
  const ApprovedHosts approved({"approved.example.org"});
  struct Admitted {
    std::string url;
    std::string text;
  };
  const Admitted admitted[] = {
      {"https://dlcf.reaper.fm/files/7.x/reaper.tar.xz",
       "https://dlcf.reaper.fm/files/7.x/reaper.tar.xz"},
      {"https://dlcf.reaper.fm:443/a", "https://dlcf.reaper.fm/a"},
      {"HTTPS://GITHUB.COM/Owner/Repo", "https://github.com/Owner/Repo"},
      {"https://approved.example.org/x?y=1#z", "https://approved.example.org/x?y=1#z"},
      {"  https://github.com/a b/c.lua  ", "https://github.com/a%20b/c.lua"},
      {"https://@github.com/x", "https://github.com/x"},  // an empty user name is no user
  };
  for (const Admitted& a : admitted) {
    auto url = check_download_url(a.url, approved);
    ASSERT_TRUE(url) << a.url << ": " << url.error().message();
    EXPECT_EQ(url->text(), a.text);
  }

  struct Refused {
    std::string url;
    ErrorKind kind;
    std::string message;
  };
  const Refused refused[] = {
      {"", ErrorKind::Parse, "parse url: Bad scheme"},
      {"github.com/x", ErrorKind::Parse, "parse url: Bad scheme"},
      {"https://", ErrorKind::Parse, "parse url: No host part in the URL"},
      {"https://exa mple.org/", ErrorKind::Parse, "parse url: Bad hostname"},
      {std::string("https://github.com/a\0.evil.example/", 35), ErrorKind::Parse,
       "parse url: NUL byte in URL"},
      {"http://github.com/x", ErrorKind::HostNotAllowed, "host not allowed: http://github.com/x (not https)"},
      {"ftp://github.com/x", ErrorKind::HostNotAllowed, "host not allowed: ftp://github.com/x (not https)"},
      {"http://u:pw@github.com/x", ErrorKind::HostNotAllowed,
       "host not allowed: http://u:***@github.com/x (not https)"},
      {"https://github.com:8443/x", ErrorKind::HostNotAllowed,
       "host not allowed: https://github.com:8443/x (credentials/port)"},
      {"https://github.com:0/x", ErrorKind::HostNotAllowed,
       "host not allowed: https://github.com:0/x (credentials/port)"},
      {"https://user@github.com/x", ErrorKind::HostNotAllowed,
       "host not allowed: https://user@github.com/x (credentials/port)"},
      {"https://user:hunter2@github.com/x", ErrorKind::HostNotAllowed,
       "host not allowed: https://user:***@github.com/x (credentials/port)"},
      {"https://:hunter2@github.com/x", ErrorKind::HostNotAllowed,
       "host not allowed: https://:***@github.com/x (credentials/port)"},
      {"https://gist.github.com/x", ErrorKind::HostNotAllowed, "host not allowed: gist.github.com"},
      {"https://GitHub.com./x", ErrorKind::HostNotAllowed, "host not allowed: github.com."},
      {"https://127.0.0.1/x", ErrorKind::HostNotAllowed, "host not allowed: 127.0.0.1"},
      {"https://other.example.org/x", ErrorKind::HostNotAllowed, "host not allowed: other.example.org"},
  };
  for (const Refused& r : refused) {
    auto url = check_download_url(r.url, approved);
    ASSERT_FALSE(url) << r.url;
    EXPECT_EQ(url.error().kind(), r.kind) << r.url;
    EXPECT_EQ(url.error().message(), r.message);
  }
}

// One UrlHosts over URLs in this order: each shares an origin text with one
// before it, so every reuse of a parse is checked against a parse of its own.
TEST(Url, HostsOfManyUrlsAreEachUrlsHost) {
  using namespace std::string_literals;
  const std::string_view urls[] = {
      "https://Raw.GitHubUserContent.com/a/b",
      "https://Raw.GitHubUserContent.com/c%20d/e f.lua",
      "https://Raw.GitHubUserContent.com/x\x01y",
      "https://Raw.GitHubUserContent.com/x\x7fy",
      "  https://Raw.GitHubUserContent.com/trimmed  ",
      "https://Raw.Git\tHubUserContent.com/tab/in/host",
      "https://raw.githubusercontent.com/lower",
      "https://u:p@Host.Example:443/a",
      "https://u:p@Host.Example:443/b?q#f",
      "https://Host.Example?q/a",
      "https://Host.Example#f/a",
      "https://Host.Example",
      "https://bad host/a",
      "https://bad host/b",
      "https://[::1]:8080/a",
      "https://[::1]:8080/b",
      "https://a\\b/c",
      "https://a\\b/d",
      "https:///first.example/a",
      "https:///second.example/b",
      "http://Plain.Example/a",
      "http://Plain.Example/b",
      "HTTPS://Upper.Scheme/a",
      "foo://Some.Host/x",
      "not a url",
      "",
  };
  UrlHosts hosts;
  for (std::string_view url : urls) EXPECT_EQ(hosts.host(url), url_host(url)) << url;
  for (std::string_view url : urls) {
    const auto expected = fetched_url_host(url);
    EXPECT_EQ(hosts.fetched_host(url), expected) << url;
  }
  for (const std::string& with_nul : {"https://h.example/a\0b"s, "https://h.example/a\0"s}) {
    EXPECT_EQ(hosts.host(with_nul), "");
    EXPECT_EQ(hosts.host("https://h.example/c"), "h.example");
  }
}

TEST(Url, HostOfAnyUrlAndHiddenPasswords) {
  EXPECT_EQ(url_host("https://Raw.GitHubUserContent.com/a/b"), "raw.githubusercontent.com");
  EXPECT_EQ(url_host("foo://Some.Host/x"), "some.host");
  EXPECT_EQ(url_host("not a url"), "");
  EXPECT_EQ(url_host(""), "");

  const std::pair<std::string, std::string> hidden[] = {
      {"https://u:p@h/x", "https://u:***@h/x"},
      {"https://u@h/x", "https://u@h/x"},
      {"https://h/x?a=b:c@d", "https://h/x?a=b:c@d"},
      {"https://u:p:q@h", "https://u:***@h"},
      {"no scheme u:p@h", "no scheme u:p@h"},
  };
  for (const auto& [text, shown] : hidden) EXPECT_EQ(hide_url_password(text), shown);
}

}  // namespace
}  // namespace orvn
