/*
 * Decides whether a download URL may be fetched. The text is parsed once, and scheme, credentials,
 * port and host are then judged on the parsed form, which is also what the caller gets back.
 */
#include "net/hosts.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "text/unicode.hpp"

namespace orvn {

bool host_allowlist_check(std::string_view host, const ApprovedHosts& approved) {
  const std::string lower = ascii_lower(host);
  return std::ranges::find(BUILTIN_HOSTS, lower) != BUILTIN_HOSTS.end() || approved.contains(lower);
}

Result<Url> check_download_url(std::string_view url, const ApprovedHosts& approved) {
  auto parsed = Url::parse(url);
  if (!parsed) return parsed;
  // The caller's text is echoed back; a password in it is not.
  if (parsed->scheme() != "https") {
    return fail(CoreError::host_not_allowed(fmt::format("{} (not https)", hide_url_password(url))));
  }
  if (parsed->has_credentials() || parsed->has_port()) {
    return fail(CoreError::host_not_allowed(
        fmt::format("{} (credentials/port)", hide_url_password(url))));
  }
  const std::string host = parsed->host();
  if (!host_allowlist_check(host, approved)) return fail(CoreError::host_not_allowed(host));
  return parsed;
}

}  // namespace orvn
