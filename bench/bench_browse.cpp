// One page of the package browser over the synthetic catalog of 50,000
// packages that the browser's tests use (see tests/support/browse_fixture.hpp).
// The goal is a page in under 16 ms, one frame at 60 Hz.
//
//   bench_browse [benchmark options]
//     BM_Browse/<query>      one page: first page, one and two words, a word
//                            outside ASCII, the installed filter, repository
//                            and kind, the last page of all 50,000
//     BM_NewestReleaseScan   each entry's newest release, as a page once had to find
//     BM_BrowseIndex         what the catalog works out once per refresh for browsing
//     BM_InstalledContext    the per-page read of the registry and state.json
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../tests/support/browse_fixture.hpp"
#include "catalog/browse.hpp"

namespace fs = std::filesystem;
using namespace orvn;

namespace {

class Fixture {
 public:
  Fixture()
      : dir_(fs::temp_directory_path() / fmt::format("orvn-bench-browse-{}", ::getpid())),
        catalog_(test::synthetic_browse_catalog()) {
    if (const std::string error = test::make_browse_install(catalog_, dir_, install_);
        !error.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::exit(2);
    }
  }
  ~Fixture() { fs::remove_all(dir_); }

  const Catalog& catalog() const { return catalog_; }
  const Install& install() const { return install_; }

 private:
  fs::path dir_;
  Catalog catalog_;
  Install install_;
};

const Fixture& fixture() {
  static const Fixture instance;
  return instance;
}

void BM_Browse(benchmark::State& state, BrowseQuery query) {
  const Fixture& f = fixture();
  const std::vector<std::string> pins = {f.catalog().entries[test::kBrowseExtensionEntries].id};
  BrowsePage page;
  for (auto _ : state) {
    page = browse_catalog(f.catalog(), f.install(), pins, false, query);
    benchmark::DoNotOptimize(page.total);
  }
  state.counters["total"] = static_cast<double>(page.total);
  state.counters["rows"] = static_cast<double>(page.rows.size());
  state.counters["installed"] = static_cast<double>(page.installed);
}
BENCHMARK_CAPTURE(BM_Browse, first_page, BrowseQuery{})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Browse, one_word, BrowseQuery{.text = "glue"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Browse, two_words, BrowseQuery{.text = "Item GLUE"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Browse, non_ascii_word, BrowseQuery{.text = "über"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Browse, installed, BrowseQuery{.status = "installed", .limit = 300})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Browse, repo_and_kind, BrowseQuery{.repo = "Synthetic 07", .kind = "effect"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Browse, last_page, BrowseQuery{.offset = 49700, .limit = 300})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The floor of any page: finding each entry's newest applicable release,
// which touches every entry and its releases once.
void BM_NewestReleaseScan(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    std::size_t found = 0;
    for (const CatalogEntry& entry : f.catalog().entries)
      found += newest_release(entry, false) != nullptr;
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_NewestReleaseScan)->Unit(benchmark::kMillisecond)->UseRealTime();

// Made once per catalog refresh, so every page can skip it.
void BM_BrowseIndex(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(browse_index(f.catalog()));
}
BENCHMARK(BM_BrowseIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

// The per-page read of the installation: 2,000 registry entries and state.json.
void BM_InstalledContext(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(open_registry_and_state(f.install()));
}
BENCHMARK(BM_InstalledContext)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
