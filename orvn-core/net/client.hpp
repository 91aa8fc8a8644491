// The fetch interface the core is handed: the command layer chooses the
// implementation (a progress-reporting wrapper, or a fake in tests).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "manager/cancel.hpp"
#include "manager/error.hpp"
#include "net/download.hpp"
#include "net/http.hpp"

namespace orvn {

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // The whole body, at most `limit` bytes.
  virtual Result<std::string> http_get(std::string_view url, std::uint64_t limit) = 0;
  // The same GET, abandoned on a cancellation or when the body stalls.
  virtual Result<std::string> download_with_watchdog(std::string_view url, std::uint64_t limit,
                                                     const CancelFlag& cancel) = 0;
};

class AgentClient final : public HttpClient {
 public:
  explicit AgentClient(HttpAgent agent, WatchTiming timing = {})
      : agent_(std::move(agent)), timing_(timing) {}

  Result<std::string> http_get(std::string_view url, std::uint64_t limit) override;
  Result<std::string> download_with_watchdog(std::string_view url, std::uint64_t limit,
                                             const CancelFlag& cancel) override;

 private:
  HttpAgent agent_;
  WatchTiming timing_;
};

}  // namespace orvn
