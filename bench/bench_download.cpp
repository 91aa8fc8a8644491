// One watched download through the program's HTTPS client, as a command for
// hyperfine to time beside curl (see bench_download.sh):
//
//   bench_download --ca FILE --connect-to HOST:443:127.0.0.1:PORT URL
//
// The body is held in memory, as a plan's download is, and then dropped.
#include <cstdio>
#include <string>
#include <vector>

#include "manager/cancel.hpp"
#include "net/client.hpp"

int main(int argc, char** argv) {
  orvn::HttpTestOptions options;
  std::string url;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--ca" && i + 1 < argc) options.ca_file = argv[++i];
    else if (arg == "--connect-to" && i + 1 < argc) options.connect_to.emplace_back(argv[++i]);
    else url = arg;
  }
  if (url.empty()) {
    std::fprintf(stderr, "usage: bench_download --ca FILE --connect-to H:443:127.0.0.1:P URL\n");
    return 2;
  }
  orvn::AgentClient client(orvn::with_test_options(orvn::download_agent("", {}), options));
  const auto body = client.download_with_watchdog(url, 536'870'912, orvn::process_cancel_flag());
  if (!body) {
    std::fprintf(stderr, "%s\n", body.error().message().c_str());
    return 1;
  }
  std::printf("%zu\n", body->size());
  return 0;
}
