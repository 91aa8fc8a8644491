// The test tools' --connect-to HOST=127.0.0.1:PORT option, which sends a
// host's connections to a loopback test server.
#pragma once

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace orvn::test {

// HOST=127.0.0.1:PORT as the client's "HOST:443:127.0.0.1:PORT"; nothing
// for any other form.
inline std::optional<std::string> connect_to_entry(std::string_view text) {
  const auto eq = text.find('=');
  const auto colon = text.rfind(':');
  if (eq == std::string_view::npos || eq == 0 || colon == std::string_view::npos || colon < eq) {
    return std::nullopt;
  }
  const std::string_view host = text.substr(0, eq);
  const std::string_view address = text.substr(eq + 1, colon - eq - 1);
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (address != "127.0.0.1" || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port == 0 || port > 65535) {
    return std::nullopt;
  }
  return fmt::format("{}:443:{}:{}", host, address, port);
}

}  // namespace orvn::test
