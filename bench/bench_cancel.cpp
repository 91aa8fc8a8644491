// A cancel while the download pool has eight transfers under way, all held
// at one stage by loopback servers (or one at each stage): how long the pool
// takes to answer, and how long until every connection is closed.
//
//   bench_cancel [ROUNDS]        (default 3; prints the median of each)
//
// References: the pool answers within one poll of the watch (250 ms); a
// transfer closes at the HTTPS library's next look at it, about once a
// second when it is idle. Transfers that do not see the cancel close only at
// the agent's time-outs (20 s to connect and shake hands, 600 s in all).
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/tls_server.hpp"
#include "exec/download_pool.hpp"
#include "net/client.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvn::test::LoopbackListener;
using orvn::test::Reply;

constexpr auto kSettle = 1500ms;     // for every transfer to reach its stage
constexpr auto kGiveUp = 30s;        // a connection still open then counts as "> 30 s"

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// A port whose accept queue is full, so that connects to it wait for ever.
class FullBacklog {
 public:
  FullBacklog() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // A queue of length 0 holds one connection that nobody accepts.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~FullBacklog() {
    ::close(filler_);
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }
  // Connects to this port still waiting for an answer.
  int waiting() const {
    std::ifstream tcp("/proc/net/tcp");
    const std::string remote = fmt::format("0100007F:{:04X}", port_);
    int n = 0;
    for (std::string line; std::getline(tcp, line);) {
      if (line.find(remote) != std::string::npos && line.find(" 02 ") != std::string::npos) ++n;
    }
    return n;
  }

 private:
  int listen_fd_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

// The stand-ins for the internet, one host per stage.
class Servers {
 public:
  Servers() {
    Reply silent = Reply::ok(std::string(100, 'x'));
    silent.stall_after = 0;
    server_.on("/silent", silent);
    Reply half = Reply::ok(std::string(100'000, 'x'));
    half.stall_after = 50'000;
    server_.on("/half", half);
    Reply trickle = Reply::ok(std::string(1000, 'x'));
    trickle.chunk_bytes = 1;
    trickle.chunk_delay = 200ms;
    server_.on("/trickle", trickle);
    server_.on("/moved", Reply::redirect("/silent"));
    Reply flowing = Reply::ok(std::string(16 << 20, 'x'));
    flowing.chunk_bytes = 4 << 10;
    flowing.chunk_delay = 5ms;
    server_.on("/flowing", flowing);
  }

  orvn::HttpTestOptions options() const {
    orvn::HttpTestOptions o = server_.client_options();
    const auto map = [&](const char* host, std::uint16_t port) {
      o.connect_to.insert(o.connect_to.begin(), fmt::format("{}:443:127.0.0.1:{}", host, port));
    };
    map("www.reaper.fm", backlog_.port());
    map("reaper.fm", unanswered_.port());
    map("gitlab.com", mute_.port());
    return o;
  }
  int open() const {
    return backlog_.waiting() + unanswered_.open_connections() + mute_.open_connections() +
           server_.open_connections();
  }

 private:
  orvn::test::ProxyFreeEnvironment no_proxy_;
  orvn::test::TlsServer server_;
  orvn::test::tls_detail::Ctx context_ = server_.pki().server_context();
  FullBacklog backlog_;
  // Accepts and never starts the TLS handshake.
  LoopbackListener unanswered_{[this](int fd) { unanswered_.wait_for_close(fd); }};
  // Completes the handshake, reads the request, and never answers it.
  LoopbackListener mute_{[this](int fd) {
    SSL* ssl = SSL_new(context_.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      char buffer[4096];
      SSL_read(ssl, buffer, sizeof buffer);
      mute_.wait_for_close(fd);
    }
    SSL_free(ssl);
  }};
};

const std::vector<std::string> kStages = {"connect", "handshake", "headers", "silent", "half",
                                          "trickle", "redirect", "flowing"};

std::string stage_url(const std::string& stage) {
  if (stage == "connect") return "https://www.reaper.fm/a.zip";
  if (stage == "handshake") return "https://reaper.fm/a.zip";
  if (stage == "headers") return "https://gitlab.com/a.zip";
  if (stage == "redirect") return "https://dlcf.reaper.fm/moved";
  return "https://dlcf.reaper.fm/" + stage;
}

struct Timing {
  Clock::duration answered;
  std::optional<Clock::duration> closed;
};

Timing cancel_once(const std::vector<std::string>& stages) {
  Servers servers;
  orvn::AgentClient client(orvn::with_test_options(orvn::download_agent("", {}), servers.options()));
  std::vector<orvn::DownloadJob> jobs;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    jobs.push_back({stage_url(stages[i]), std::nullopt, std::to_string(i)});
  }
  orvn::test::TempDir stage_dir;
  orvn::CancelFlag cancel;
  Clock::time_point answered;
  std::jthread pool([&] {
    orvn::download_pool(jobs, stage_dir.path(), client, cancel, [](const orvn::ApplyProgress&) {},
                        jobs.size());
    answered = Clock::now();
  });
  std::this_thread::sleep_for(kSettle);
  const auto cancelled = Clock::now();
  cancel.set();
  pool.join();
  while (servers.open() > 0) {
    if (Clock::now() - cancelled > kGiveUp) return {answered - cancelled, std::nullopt};
    std::this_thread::sleep_for(5ms);
  }
  return {answered - cancelled, Clock::now() - cancelled};
}

std::string median_ms(std::vector<std::optional<Clock::duration>> times) {
  std::ranges::sort(times, [](const auto& a, const auto& b) { return a && (!b || *a < *b); });
  const auto& mid = times[times.size() / 2];
  if (!mid) return fmt::format("> {} s", std::chrono::duration_cast<std::chrono::seconds>(kGiveUp).count());
  return fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(*mid).count());
}

void report(const std::string& label, const std::vector<std::string>& stages, int rounds) {
  std::vector<std::optional<Clock::duration>> answers, closes;
  for (int r = 0; r < rounds; ++r) {
    const Timing t = cancel_once(stages);
    answers.emplace_back(t.answered);
    closes.push_back(t.closed);
  }
  fmt::print("{:<10} pool answered {:>8}   every connection closed {:>8}\n", label, median_ms(answers),
             median_ms(closes));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  fmt::print("eight transfers held at one stage, cancelled; medians of {} rounds\n", rounds);
  for (const std::string& stage : kStages) report(stage, std::vector<std::string>(8, stage), rounds);
  report("mixed", kStages, rounds);
  return 0;
}
