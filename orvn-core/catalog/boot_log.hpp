// The client a network catalog build fetches through while the program
// starts: it tells the user what is being fetched and what failed, hints at
// a proxy after repeated failures, and gives up on fetches that would start
// after the build's time budget, so an unreachable source list cannot hold
// up the start for long.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "net/client.hpp"

namespace orvn {

// Receives each start-up line; may be called from several threads at once
// and must not fail (a line that cannot be shown is dropped by the receiver).
using BootLineSink = std::function<void(const std::string& line)>;

inline constexpr std::chrono::seconds kBootFetchBudget{60};

// The URL as the start-up lines show it: without "https://" and "http://".
std::string boot_short_url(std::string_view url);

// One client serves exactly one build: its failure count and deadline start
// when it is made. Every fetch, watched downloads included, is a plain
// logged GET through `transport`, which must outlive this client.
class BootLogClient final : public HttpClient {
 public:
  BootLogClient(HttpClient& transport, BootLineSink emit,
                std::chrono::steady_clock::time_point made = std::chrono::steady_clock::now());

  Result<std::string> http_get(std::string_view url, std::uint64_t limit) override;
  // No watchdog: a start-up fetch is never cancelled by the user.
  Result<std::string> download_with_watchdog(std::string_view url, std::uint64_t limit,
                                             const CancelFlag& cancel) override;

 private:
  Result<std::string> fetch_source_with_boot_log(std::string_view url, std::uint64_t limit);

  HttpClient& transport_;
  BootLineSink emit_;
  std::atomic<std::uint64_t> failures_{0};
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace orvn
