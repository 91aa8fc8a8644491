// The proxy setting: how it is read, how it is checked before it is saved,
// and keeping a proxy's credentials out of every message.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "manager/error.hpp"

namespace orvn {

struct ProxyAddress {
  // The address as the HTTPS client is given it.
  std::string url;
  // The proxy's user and password, as written and decoded.
  std::vector<std::string> secrets;
};

// A proxy written as a URL, or as host:port (taken as http). Failure: the
// reason, which never repeats the setting.
std::expected<ProxyAddress, std::string> parse_proxy_address(std::string_view text);

// Nothing for an empty (or blank) setting or one that parses; otherwise
// Unsupported "invalid proxy URL: {reason}".
Status validate_proxy_setting(std::string_view text);

// The credentials of the proxies that the environment names.
std::vector<std::string> environment_proxy_secrets();

// `text` with every occurrence of each secret replaced by "***".
std::string hide_secrets(std::string text, std::vector<std::string> secrets);

}  // namespace orvn
