// orvn-tls-serve: serves the files of a folder over HTTPS on 127.0.0.1 for
// scenario tests and benchmarks, under the names the program allows.
//
//   orvn-tls-serve --root DIR [--ca-out FILE] [--port N] [--name HOST]... [--slow PATH]...
//
// A file named by --slow (its path below the root, as requested) trickles
// out one byte every 50 ms, so that a test can act while a download waits.
//
// It makes a fresh test CA, writes its certificate to --ca-out, prints the
// port it listens on as one line, and serves until SIGINT or SIGTERM. A
// client reaches it with that CA and "HOST:443:127.0.0.1:PORT" mappings.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <iostream>
#include <string>
#include <vector>

#include "manager/paths.hpp"
#include "support/tls_server.hpp"

namespace {

namespace fs = std::filesystem;
using orvn::test::Reply;

struct Options {
  fs::path root;
  fs::path ca_out;
  std::uint16_t port = 0;
  std::vector<std::string> names;
  std::vector<std::string> slow;
};

constexpr std::chrono::milliseconds kTrickleDelay{50};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Reply serve_file(const Options& options, const fs::path& root, const orvn::test::Request& request) {
  std::string path = percent_decoded(request.target.substr(0, request.target.find('?')));
  if (path.starts_with('/')) path.erase(0, 1);
  const auto file = orvn::safe_join(root, path);
  std::error_code ec;
  if (!file || !fs::is_regular_file(*file, ec)) return Reply::status_only(404);
  Reply reply;
  if (std::ranges::find(options.slow, path) == options.slow.end()) {
    reply.file = *file;
    return reply;
  }
  std::ifstream in(*file, std::ios::binary);
  reply.body.assign(std::istreambuf_iterator<char>(in), {});
  reply.chunk_bytes = 1;
  reply.chunk_delay = kTrickleDelay;
  return reply;
}

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--root") options.root = value;
    else if (arg == "--ca-out") options.ca_out = value;
    else if (arg == "--port") options.port = static_cast<std::uint16_t>(std::stoi(value));
    else if (arg == "--name") options.names.push_back(value);
    else if (arg == "--slow") options.slow.push_back(value);
    else return false;
  }
  return !options.root.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::cerr << "usage: orvn-tls-serve --root DIR [--ca-out FILE] [--port N] [--name HOST]... [--slow PATH]...\n";
    return 2;
  }
  if (options.names.empty()) options.names = orvn::test::TestPki::default_names();

  // Every thread inherits the blocked signals, so only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  orvn::test::TlsServer server(options.names, options.port);
  const fs::path root = fs::absolute(options.root);
  server.otherwise([&options, root](const orvn::test::Request& request) {
    return serve_file(options, root, request);
  });
  if (!options.ca_out.empty()) std::ofstream(options.ca_out) << server.pki().ca_pem();
  std::cout << server.port() << std::endl;

  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
