// The configured HTTPS agents and the one GET that every fetch of the
// program goes through: it follows redirects itself and admits every hop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "manager/error.hpp"
#include "net/approved_hosts.hpp"
#include "net/download.hpp"

namespace orvn {

// Settings that only tests and the test tools give, so that loopback servers
// can stand in for real hosts without changing any URL. Nothing the user can
// set, in a setting or the environment, reaches these.
struct HttpTestOptions {
  // Trusted in place of the system's root certificates.
  std::string ca_file;
  // "host:443:127.0.0.1:port" entries: where a host's connections go.
  std::vector<std::string> connect_to;
};

namespace detail {
struct AgentState;
}

// Copies are cheap and share one configuration and one cache of name
// lookups, so one agent may serve several threads.
class HttpAgent {
 public:
  explicit HttpAgent(std::shared_ptr<const detail::AgentState> state) : state_(std::move(state)) {}
  const detail::AgentState& state() const { return *state_; }

 private:
  std::shared_ptr<const detail::AgentState> state_;
};

// A non-empty `proxy` that parses routes every request through it; one that
// does not parse means no proxy at all; an empty one leaves the choice to
// the environment. Every request and redirect goes to a built-in host or
// one of `approved`, the list the caller gives the agent.
HttpAgent build_http_agent(std::string_view proxy, ApprovedHosts approved,
                           std::chrono::milliseconds connect, std::chrono::milliseconds whole);
// For the downloads of a plan and of a program update.
HttpAgent download_agent(std::string_view proxy, ApprovedHosts approved);
// For catalog builds, repository checks and the update check.
HttpAgent api_agent(std::string_view proxy, ApprovedHosts approved);

HttpAgent with_test_options(const HttpAgent& agent, HttpTestOptions options);

// The body of a 200 answer, at most `limit` bytes after decoding. With a
// watch the body is read in chunks of at most 64 KiB and each is stamped.
Result<std::string> http_get_with_redirects(const HttpAgent& agent, std::string_view url,
                                            std::uint64_t limit,
                                            const DownloadWatch* watch = nullptr);

// Frees what the TLS library keeps for the calling thread. A thread that is
// never joined calls it before it reports: once it has reported, the process
// may end, and the library's exit-time cleanup must not meet the thread
// still releasing its state.
void release_thread_tls_state();

}  // namespace orvn
