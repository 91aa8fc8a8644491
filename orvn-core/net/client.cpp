#include "net/client.hpp"

namespace orvn {

Result<std::string> AgentClient::http_get(std::string_view url, std::uint64_t limit) {
  return http_get_with_redirects(agent_, url, limit);
}

Result<std::string> AgentClient::download_with_watchdog(std::string_view url, std::uint64_t limit,
                                                        const CancelFlag& cancel) {
  // The worker may outlive this call and this client: it gets its own copies.
  auto fetch = [agent = agent_, target = std::string(url), limit](const DownloadWatch& watch) {
    auto body = http_get_with_redirects(agent, target, limit, &watch);
    release_thread_tls_state();
    return body;
  };
  return run_watched(std::move(fetch), url, cancel, timing_);
}

}  // namespace orvn
