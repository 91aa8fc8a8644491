#include "net/http.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <fmt/format.h>

#include "net/hosts.hpp"
#include "net/proxy.hpp"
#include "net/url.hpp"
#include "text/unicode.hpp"

namespace orvn {
namespace detail {

struct AgentConfig {
  enum class Proxy { Environment, Fixed, None };
  Proxy proxy = Proxy::Environment;
  std::string proxy_url;
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds whole{0};
  HttpTestOptions test;
  ApprovedHosts approved;
  // Proxy credentials that must not reach a message.
  std::vector<std::string> secrets;
};

// What copies of one agent share between their threads.
struct AgentState {
  explicit AgentState(AgentConfig c);
  ~AgentState() { curl_share_cleanup(share); }
  AgentState(const AgentState&) = delete;
  AgentState& operator=(const AgentState&) = delete;

  AgentConfig config;
  CURLSH* share = nullptr;
  mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

}  // namespace detail

namespace {

using detail::AgentConfig;
using detail::AgentState;

constexpr long kChunkBytes = 64 * 1024;
constexpr int kMaxRedirects = 8;
constexpr auto kUserAgent = "Orvenast/" ORVN_VERSION;

void ensure_curl_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<const AgentState*>(user)->locks[data].lock();
}
void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<const AgentState*>(user)->locks[data].unlock();
}

constexpr std::uintptr_t kHugePage = 2 << 20;

// Filling a large body in memory costs a page fault, and the zeroing of a
// fresh page, for every page touched: most of the time of a big download.
// Huge pages, where the system grants them, mean 512 times fewer faults, and
// a helper thread makes the pages ready ahead of the writer so the zeroing
// runs beside the transfer. Both are hints on memory we own: refused, they
// change nothing, and they never change its content.
class PageReadier {
 public:
  PageReadier() = default;
  PageReadier(const PageReadier&) = delete;
  PageReadier& operator=(const PageReadier&) = delete;
  ~PageReadier() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  void start(std::string& buffer) {
    if (buffer.capacity() < 4 * kHugePage) return;
    const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + buffer.capacity()) & ~(kHugePage - 1);
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    try {
      thread_ = std::thread([this, begin, end] { ready(begin, end); });
    } catch (const std::system_error&) {
      // Without the helper the writer faults the pages in itself.
    }
  }

 private:
  void ready(std::uintptr_t begin, std::uintptr_t end) const {
    for (std::uintptr_t at = begin; at < end && !stop_; at += 4 * kHugePage) {
      const std::size_t length = std::min(4 * kHugePage, end - at);
      if (::madvise(reinterpret_cast<void*>(at), length, MADV_POPULATE_WRITE) != 0) return;
    }
  }


 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What one request learns; the callbacks fill it in.
struct Transfer {
  std::uint64_t limit = 0;
  const DownloadWatch* watch = nullptr;
  CURL* easy = nullptr;
  long status = 0;
  std::optional<std::string> location;
  bool encoded = false;
  // The answer was complete at its headers: its body is not wanted.
  bool ended_at_headers = false;
  bool over_limit = false;
  // Why a callback stopped the transfer, when it could not go on.
  std::optional<std::string> failure;
  std::string body;
  // Last, so that it stops before the body goes.
  PageReadier pages;
};

struct Response {
  long status = 0;
  std::optional<std::string> location;
  std::string body;
};

std::string_view trim_header_value(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                            value.back() == '\n')) {
    value.remove_suffix(1);
  }
  return value;
}

// Decides at the end of the headers whether the body is read at all, and
// sizes the buffer once when the plain length is known.
bool headers_complete(Transfer& t) {
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.status < 200) return true;  // an interim answer; the real one follows
  if (t.status != 200) {
    t.ended_at_headers = true;
    return false;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length < 0 || t.encoded) return true;
  if (static_cast<std::uint64_t>(length) > t.limit) {
    t.over_limit = true;
    return false;
  }
  t.body.reserve(static_cast<std::size_t>(length));
  t.pages.start(t.body);
  return true;
}

// Nothing may be thrown through the HTTPS client's C frames.
template <class Step>
std::size_t guarded(void* user, Step step) {
  auto& t = *static_cast<Transfer*>(user);
  try {
    return step(t);
  } catch (const std::bad_alloc&) {
    t.failure = "out of memory";
    return 0;
  }
}

std::size_t read_header(Transfer& t, std::string_view line) {
  const std::size_t bytes = line.size();
  if (line.starts_with("HTTP/")) {
    t.location.reset();
    t.encoded = false;
  } else if (line == "\r\n" || line == "\n") {
    return headers_complete(t) ? bytes : 0;
  } else if (const std::size_t colon = line.find(':'); colon != line.npos) {
    const std::string name = ascii_lower(line.substr(0, colon));
    const std::string_view value = trim_header_value(line.substr(colon + 1));
    if (name == "location" && !t.location) t.location = std::string(value);
    if (name == "content-encoding") t.encoded = !value.empty() && value != "identity";
  }
  return bytes;
}

std::size_t read_body(Transfer& t, std::string_view data) {
  if (t.body.size() + data.size() > t.limit) {
    t.over_limit = true;
    return 0;
  }
  t.body.append(data);
  if (t.watch != nullptr && !data.empty()) t.watch->stamp_data();
  return data.size();
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  return guarded(user, [&](Transfer& t) { return read_header(t, {data, size * count}); });
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  return guarded(user, [&](Transfer& t) { return read_body(t, {data, size * count}); });
}

// The HTTPS library calls this at every stage (connecting, shaking hands,
// waiting for the answer, reading the body), at least about once a second;
// non-zero ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& t = *static_cast<const Transfer*>(user);
  return t.watch->abandoned() ? 1 : 0;
}

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using ConnectTo = std::unique_ptr<curl_slist, ListFree>;

void apply_proxy(CURL* easy, const AgentConfig& config) {
  switch (config.proxy) {
    case AgentConfig::Proxy::Environment:
      break;
    case AgentConfig::Proxy::Fixed:
      curl_easy_setopt(easy, CURLOPT_PROXY, config.proxy_url.c_str());
      break;
    case AgentConfig::Proxy::None:
      // The empty text switches off the environment's proxies as well.
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
      break;
  }
}

// The list must outlive the request.
ConnectTo apply_test_options(CURL* easy, const HttpTestOptions& test) {
  if (!test.ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, test.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, test.ca_file.c_str());
  }
  ConnectTo list;
  for (const std::string& entry : test.connect_to) {
    // The head stays the same; on failure the list is left as it was.
    if (curl_slist* head = curl_slist_append(list.get(), entry.c_str())) {
      (void)list.release();
      list.reset(head);
    }
  }
  if (list) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, list.get());
  return list;
}

void configure(CURL* easy, const AgentState& agent, const Url& url, Transfer& t, char* error_text) {
  const AgentConfig& config = agent.config;
  curl_easy_setopt(easy, CURLOPT_CURLU, url.handle());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(config.whole.count()));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kChunkBytes);
  curl_easy_setopt(easy, CURLOPT_SHARE, agent.share);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  if (t.watch != nullptr) {
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  }
  apply_proxy(easy, config);
}

Result<Response> send_get(const AgentState& agent, const Url& url, std::uint64_t limit,
                          const DownloadWatch* watch) {
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return fail(CoreError::network(fmt::format("{}: out of memory", url.text())));
  Transfer t{.limit = limit, .watch = watch, .easy = easy.get()};
  char error_text[CURL_ERROR_SIZE] = {};
  configure(easy.get(), agent, url, t, error_text);
  const ConnectTo connect_to = apply_test_options(easy.get(), agent.config.test);

  const CURLcode rc = curl_easy_perform(easy.get());
  if (t.over_limit) {
    return fail(CoreError::network(fmt::format(
        "{}: the response body is larger than request limit: {}", url.text(), limit)));
  }
  if (t.failure) return fail(CoreError::network(fmt::format("{}: {}", url.text(), *t.failure)));
  if (t.ended_at_headers) return Response{t.status, std::move(t.location), {}};
  if (rc != CURLE_OK) {
    const std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    return fail(CoreError::network(
        fmt::format("{}: {}", url.text(), hide_secrets(reason, agent.config.secrets))));
  }
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &t.status);
  return Response{t.status, std::move(t.location), std::move(t.body)};
}

// A location of visible ASCII (tabs allowed) that says something.
bool usable_location(const std::optional<std::string>& location) {
  if (!location || location->empty()) return false;
  for (unsigned char c : *location) {
    if ((c < 0x20 || c > 0x7e) && c != '\t') return false;
  }
  return true;
}

std::shared_ptr<const AgentState> make_state(AgentConfig config) {
  ensure_curl_initialized();
  return std::make_shared<const AgentState>(std::move(config));
}

}  // namespace

detail::AgentState::AgentState(AgentConfig c) : config(std::move(c)), share(curl_share_init()) {
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_share);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_share);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  // Only name lookups are shared. Live connections cannot be handed between
  // threads that run at the same time, and TLS sessions shared that way
  // showed a race inside the TLS library under the thread sanitizer; a full
  // handshake per download costs little beside the download.
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

HttpAgent build_http_agent(std::string_view proxy, ApprovedHosts approved,
                           std::chrono::milliseconds connect, std::chrono::milliseconds whole) {
  AgentConfig config{.connect = connect, .whole = whole, .approved = std::move(approved)};
  if (trim_unicode_white_space(proxy).empty()) {
    config.secrets = environment_proxy_secrets();
  } else if (auto address = parse_proxy_address(proxy)) {
    config.proxy = AgentConfig::Proxy::Fixed;
    config.proxy_url = std::move(address->url);
    config.secrets = std::move(address->secrets);
  } else {
    config.proxy = AgentConfig::Proxy::None;
  }
  return HttpAgent(make_state(std::move(config)));
}

HttpAgent download_agent(std::string_view proxy, ApprovedHosts approved) {
  return build_http_agent(proxy, std::move(approved), std::chrono::seconds(20),
                          std::chrono::seconds(600));
}

HttpAgent api_agent(std::string_view proxy, ApprovedHosts approved) {
  return build_http_agent(proxy, std::move(approved), std::chrono::seconds(10),
                          std::chrono::seconds(60));
}

HttpAgent with_test_options(const HttpAgent& agent, HttpTestOptions options) {
  AgentConfig config = agent.state().config;
  config.test = std::move(options);
  return HttpAgent(make_state(std::move(config)));
}

Result<std::string> http_get_with_redirects(const HttpAgent& agent, std::string_view url,
                                            std::uint64_t limit, const DownloadWatch* watch) {
  const ApprovedHosts& approved = agent.state().config.approved;
  auto current = check_download_url(url, approved);
  if (!current) return fail(std::move(current.error()));
  for (int redirects = 0;;) {
    auto response = send_get(agent.state(), *current, limit, watch);
    if (!response) return fail(std::move(response.error()));
    const long status = response->status;
    if (status == 200) return std::move(response->body);
    if (status < 300 || status > 399) {
      return fail(CoreError::other(fmt::format("{}: HTTP {}", current->text(), status)));
    }
    if (!usable_location(response->location)) {
      return fail(CoreError::other(fmt::format("{}: redirect without location", current->text())));
    }
    auto target = current->resolve(*response->location);
    if (!target) return fail(std::move(target.error()));
    auto admitted = check_download_url(target->text(), approved);
    if (!admitted) return fail(std::move(admitted.error()));
    if (++redirects > kMaxRedirects) {
      return fail(CoreError::other(fmt::format("{}: too many redirects", url)));
    }
    current = std::move(admitted);
  }
}

void release_thread_tls_state() { OPENSSL_thread_stop(); }

}  // namespace orvn
