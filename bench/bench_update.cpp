// The self-update's proof and download, as commands for hyperfine to time
// beside the standard tools (see bench_update.sh):
//
//   bench_update verify FILE SHA256
//   bench_update download --ca FILE --connect-to HOST:443:127.0.0.1:PORT URL SHA256 BYTES FOLDER
//
// The download is the install's: fetched whole, checked against the list's
// digest and size, and written under its name in FOLDER.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "update/apply.hpp"

namespace {

int report(const orvn::CoreError& error) {
  std::fprintf(stderr, "%s\n", error.message().c_str());
  return 1;
}

int download(int argc, char** argv) {
  orvn::HttpTestOptions options;
  std::vector<std::string> rest;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--ca" && i + 1 < argc) options.ca_file = argv[++i];
    else if (arg == "--connect-to" && i + 1 < argc) options.connect_to.emplace_back(argv[++i]);
    else rest.emplace_back(arg);
  }
  if (rest.size() != 4) return 2;
  orvn::AgentClient client(orvn::with_test_options(orvn::download_agent("", {}), options));
  const orvn::ManifestFile file{"build.bin", "", std::stoull(rest[2]), rest[1], rest[0]};
  auto saved = orvn::download_app_update(client, file, rest[3]);
  return saved ? 0 : report(saved.error());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "verify" && argc == 4) {
    auto verified = orvn::verify_update_file(argv[2], argv[3]);
    return verified ? 0 : report(verified.error());
  }
  if (mode == "download") {
    if (int code = download(argc, argv); code != 2) return code;
  }
  std::fprintf(stderr,
               "usage: bench_update verify FILE SHA256\n"
               "       bench_update download --ca FILE --connect-to H:443:127.0.0.1:P URL SHA256 BYTES FOLDER\n");
  return 2;
}
