/*
 * Wraps another HTTP client so that both kinds of fetch take one path: check the deadline,
 * announce the URL, forward the GET, report a failure. The deadline is fixed at construction, and
 * the atomic failure count is shared by concurrent fetches. The transport's result is returned
 * unchanged, error included.
 */
#include "catalog/boot_log.hpp"

#include <fmt/format.h>

namespace orvn {

namespace {

constexpr std::string_view kProxyHint =
    "Several downloads failed. Behind a company proxy? Set it under Settings \u2192 Network.";

void remove_every_leading(std::string_view& text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
}

}  // namespace

std::string boot_short_url(std::string_view url) {
  remove_every_leading(url, "https://");
  remove_every_leading(url, "http://");
  return std::string(url);
}

BootLogClient::BootLogClient(HttpClient& transport, BootLineSink emit,
                             std::chrono::steady_clock::time_point made)
    : transport_(transport), emit_(std::move(emit)), deadline_(made + kBootFetchBudget) {}

Result<std::string> BootLogClient::http_get(std::string_view url, std::uint64_t limit) {
  return fetch_source_with_boot_log(url, limit);
}

Result<std::string> BootLogClient::download_with_watchdog(std::string_view url, std::uint64_t limit,
                                                          const CancelFlag&) {
  return fetch_source_with_boot_log(url, limit);
}

Result<std::string> BootLogClient::fetch_source_with_boot_log(std::string_view url,
                                                              std::uint64_t limit) {
  const std::string shown = boot_short_url(url);
  // Checked only before a fetch starts: one already running may finish past the deadline. A
  // skipped fetch emits no line and does not count as a failure.
  if (std::chrono::steady_clock::now() > deadline_) {
    return fail(CoreError::network(fmt::format("{}: skipped, the {} s start budget is used up",
                                               shown, kBootFetchBudget.count())));
  }
  emit_(fmt::format("Fetching {} \u2026", shown));
  Result<std::string> body = transport_.http_get(url, limit);
  if (body) return body;
  // The third failure finds a count of 2 and sends the hint; the fourth finds 3 and does not.
  emit_(fmt::format("Failed: {} ({})", shown, body.error().message()));
  // The value before the increment decides, so exactly one thread sends the
  // hint even when failures come at once.
  if (failures_.fetch_add(1) == 2) emit_(std::string(kProxyHint));
  return body;
}

}  // namespace orvn
