#include "net/hosts.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "text/unicode.hpp"

namespace orvn {
namespace {

struct ApprovedHosts {
  std::shared_mutex lock;
  std::vector<std::string> hosts;
};

ApprovedHosts& approved_hosts() {
  static ApprovedHosts approved;
  return approved;
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool all_labels_numeric(std::string_view name) {
  return std::ranges::all_of(name, [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

bool is_private_name(std::string_view name) {
  if (name == "localhost") return true;
  for (std::string_view suffix : {".localhost", ".local", ".internal", ".lan"}) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace

bool host_allowlist_check(std::string_view host) {
  const std::string lower = ascii_lower(host);
  if (std::ranges::find(BUILTIN_HOSTS, lower) != BUILTIN_HOSTS.end()) return true;
  ApprovedHosts& approved = approved_hosts();
  std::shared_lock reading(approved.lock);
  return std::ranges::find(approved.hosts, lower) != approved.hosts.end();
}

void set_approved_hosts(const std::vector<std::string>& hosts) {
  std::vector<std::string> accepted;
  for (const std::string& host : hosts) {
    if (auto name = validate_approval_host(host)) accepted.push_back(std::move(*name));
  }
  ApprovedHosts& approved = approved_hosts();
  std::unique_lock writing(approved.lock);
  approved.hosts = std::move(accepted);
}

std::optional<std::string> validate_approval_host(std::string_view text) {
  const std::string name = ascii_lower(trim_unicode_white_space(text));
  if (name.empty() || name.size() > 253) return std::nullopt;
  if (!std::ranges::all_of(name, is_host_char)) return std::nullopt;
  if (name.front() == '-' || name.front() == '.' || name.back() == '-' || name.back() == '.') {
    return std::nullopt;
  }
  if (name.find("..") != name.npos || name.find('.') == name.npos) return std::nullopt;
  if (all_labels_numeric(name) || is_private_name(name)) return std::nullopt;
  return name;
}

Result<Url> check_download_url(std::string_view url) {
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
  if (!host_allowlist_check(host)) return fail(CoreError::host_not_allowed(host));
  return parsed;
}

}  // namespace orvn
