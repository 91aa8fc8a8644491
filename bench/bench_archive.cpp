// Whole-process runs of archive extraction and of the program-folder backup,
// for bench_archive.sh to set beside tar, unzip, cp and sha256sum:
//   bench_archive --once extract ARCHIVE INTO   unpack a .zip or .tar.xz
//   bench_archive --once backup DIR COPY        copy DIR to COPY with its manifest
//   bench_archive --once compare DIR COPY       compare DIR with that copy
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "exec/archive.hpp"
#include "exec/program_dir.hpp"

namespace {

int run_once(int argc, char** argv) {
  const std::string what = argc > 2 ? argv[2] : "";
  if (argc < 5 || (what != "extract" && what != "backup" && what != "compare")) {
    std::fprintf(stderr,
                 "usage: bench_archive --once extract ARCHIVE INTO | backup DIR COPY | compare DIR "
                 "COPY\n");
    return 2;
  }
  orvn::CancelFlag cancel;
  orvn::Status done;
  if (what == "extract") {
    done = orvn::extract_archive(argv[3], argv[4]);
  } else if (what == "backup") {
    done = orvn::backup_program_dir(argv[3], argv[4], cancel);
  } else {
    const auto diff = orvn::compare_program_folder(argv[3], argv[4], {argv[3], argv[4]});
    if (diff) {
      std::printf("%zu restored, %zu created, %zu removed, %zu polluted\n", diff->restored.size(),
                  diff->created.size(), diff->removed.size(), diff->polluted.size());
    } else {
      done = orvn::fail(diff.error());
    }
  }
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--once") return run_once(argc, argv);
  std::fprintf(stderr, "run through bench/bench_archive.sh, or with --once\n");
  return 2;
}
