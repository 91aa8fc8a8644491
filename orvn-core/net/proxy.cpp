/*
 * Reads proxy addresses through curl's URL parser and gathers the credentials in them, so that
 * messages can be masked. One parse function serves both the check of the setting and the scan of
 * the environment, and it fails with fixed reasons. The gathered secrets go to the masking
 * function, which needs them non-empty.
 */
#include "net/proxy.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

#include "net/url.hpp"
#include "text/unicode.hpp"

namespace orvn {
namespace {

constexpr std::array<std::string_view, 6> kProxySchemes = {"http",   "https",  "socks4",
                                                           "socks4a", "socks5", "socks5h"};

// The variables the HTTPS client reads for an https request, and the one a
// plain-http user may have set up by habit.
constexpr std::array<const char*, 6> kProxyVariables = {
    "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY"};

// Drops absent and empty values: an empty secret matches at every position, so the loop in
// hide_secrets would keep inserting "***" without end.
void add_secret(std::vector<std::string>& secrets, std::optional<std::string> text) {
  if (text && !text->empty()) secrets.push_back(std::move(*text));
}

// Both the written and the decoded forms, since a message may carry either.
std::vector<std::string> credentials_of(CURLU* h) {
  std::vector<std::string> secrets;
  for (unsigned flags : {0u, static_cast<unsigned>(CURLU_URLDECODE)}) {
    const auto user = url_part(h, CURLUPART_USER, flags);
    const auto password = url_part(h, CURLUPART_PASSWORD, flags);
    if (password) {
      add_secret(secrets, user.value_or("") + ":" + *password);
      add_secret(secrets, password);
    } else {
      add_secret(secrets, user);
    }
  }
  return secrets;
}

}  // namespace

std::expected<ProxyAddress, std::string> parse_proxy_address(std::string_view text) {
  UrlHandle h(curl_url());
  const std::string written(trim_unicode_white_space(text));
  // Schemes unknown to curl are let through the parse, so that the list check below can refuse
  // them with its own reason.
  if (!h || written.empty() ||
      curl_url_set(h.get(), CURLUPART_URL, written.c_str(),
                   CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::unexpected("invalid proxy url");
  }
  const std::string scheme = url_part(h.get(), CURLUPART_SCHEME).value_or("");
  if (std::ranges::find(kProxySchemes, scheme) == kProxySchemes.end()) {
    return std::unexpected("unsupported proxy scheme");
  }
  if (url_part(h.get(), CURLUPART_HOST).value_or("").empty()) {
    return std::unexpected("invalid proxy url");
  }
  return ProxyAddress{url_part(h.get(), CURLUPART_URL).value_or(""), credentials_of(h.get())};
}

Status validate_proxy_setting(std::string_view text) {
  // Blank must be accepted before parsing, since parse_proxy_address refuses it.
  if (trim_unicode_white_space(text).empty()) return {};
  auto parsed = parse_proxy_address(text);
  if (!parsed) return fail(CoreError::unsupported("invalid proxy URL: " + parsed.error()));
  return {};
}

std::vector<std::string> environment_proxy_secrets() {
  std::vector<std::string> secrets;
  for (const char* name : kProxyVariables) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    // A value that does not parse adds nothing and does not stop the scan.
    if (auto parsed = parse_proxy_address(value)) {
      secrets.insert(secrets.end(), parsed->secrets.begin(), parsed->secrets.end());
    }
  }
  return secrets;
}

std::string hide_secrets(std::string text, std::vector<std::string> secrets) {
  // A user:password pair is hidden whole before its password alone.
  std::ranges::sort(secrets, [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) {
    // The search resumes after the three asterisks just written; otherwise a secret of "*" would
    // match its own replacement forever.
    for (std::size_t at = text.find(secret); at != text.npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

}  // namespace orvn
