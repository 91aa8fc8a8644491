/*
 * Decides which host names can be approved and keeps them as a list without duplicates. Names
 * enter the list through with, which stores the lower-case form that validate_approval_host
 * returns.
 */
#include "net/approved_hosts.hpp"

#include <algorithm>

#include "text/unicode.hpp"

namespace orvn {

namespace {

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool all_labels_numeric(std::string_view name) {
  return std::ranges::all_of(name, [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

bool is_private_name(std::string_view name) {
  if (name == "localhost") return true;
  // The leading dot makes each suffix match a whole label, so "my.lan" is private and "my.wlan" is
  // not.
  for (std::string_view suffix : {".localhost", ".local", ".internal", ".lan"}) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> validate_approval_host(std::string_view text) {
  const std::string name = ascii_lower(trim_unicode_white_space(text));
  if (name.empty() || name.size() > 253) return std::nullopt;
  // Colons and slashes are not host characters, so a port, a URL or an IPv6 address is refused.
  if (!std::ranges::all_of(name, is_host_char)) return std::nullopt;
  if (name.front() == '-' || name.front() == '.' || name.back() == '-' || name.back() == '.') {
    return std::nullopt;
  }
  if (name.find("..") != name.npos || name.find('.') == name.npos) return std::nullopt;
  if (all_labels_numeric(name) || is_private_name(name)) return std::nullopt;
  return name;
}

ApprovedHosts::ApprovedHosts(const std::vector<std::string>& hosts) { *this = with(hosts); }

ApprovedHosts ApprovedHosts::with(const std::vector<std::string>& hosts) const {
  ApprovedHosts more = *this;
  for (const std::string& host : hosts) {
    auto name = validate_approval_host(host);
    // Looks in the growing copy, so repeats within `hosts` are dropped too.
    if (name && !more.contains(*name)) more.names_.push_back(std::move(*name));
  }
  return more;
}

bool ApprovedHosts::contains(std::string_view host) const {
  // Exact match: approving example.com does not cover cdn.example.com.
  return std::ranges::find(names_, host) != names_.end();
}

}  // namespace orvn
