// Version comparison over the version texts of the real ReaPack indexes.
// Every heap allocation of the process is counted, so the run shows that
// comparing allocates nothing (and, as a check of the counter, that parsing does).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "counting_new.hpp"
#include "manager/version.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTarget = 100'000;

// Every `version name="..."` attribute of every index.xml below the real-data folder.
std::vector<std::string> index_version_texts() {
  std::vector<std::string> texts;
  const fs::path root = ORVN_REALDATA_DIR;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return texts;
  for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
    if (entry.path().filename() != "index.xml") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string xml{std::istreambuf_iterator<char>(in), {}};
    constexpr std::string_view kMarker = "<version name=\"";
    for (auto at = xml.find(kMarker); at != xml.npos; at = xml.find(kMarker, at)) {
      at += kMarker.size();
      const auto end = xml.find('"', at);
      if (end == xml.npos) break;
      texts.push_back(xml.substr(at, end - at));
    }
  }
  return texts;
}

// The real texts in index order, repeated up to 100k, parsed once.
const std::vector<orvn::Version>& versions() {
  static const std::vector<orvn::Version> parsed = [] {
    const auto texts = index_version_texts();
    std::vector<orvn::Version> out;
    if (texts.empty()) return out;
    out.reserve(kTarget);
    for (std::size_t i = 0; out.size() < kTarget; ++i) {
      out.push_back(orvn::parse_version(texts[i % texts.size()]));
    }
    std::fprintf(stderr, "%zu version texts from the real indexes, repeated to %zu\n",
                 texts.size(), out.size());
    return out;
  }();
  return parsed;
}

void report(benchmark::State& state, std::size_t operations, std::size_t allocations) {
  const auto total = static_cast<double>(operations) * static_cast<double>(state.iterations());
  state.counters["per_op"] = benchmark::Counter(
      static_cast<double>(operations),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["allocs"] = static_cast<double>(allocations);
  state.counters["allocs_per_op"] = static_cast<double>(allocations) / total;
}

// Neighbours in index order are mostly versions of one package, the pairs the
// catalog compares when it picks a newest release; scattered pairs compare
// unrelated packages spread over the whole working set.
enum Pairs { kNeighbours = 0, kScattered = 1 };

void BM_CompareVersions(benchmark::State& state) {
  const auto& v = versions();
  if (v.empty()) {
    state.SkipWithError("real data folder ../shared/realdata is absent; nothing to compare");
    return;
  }
  const std::size_t n = v.size();
  const bool scattered = state.range(0) == kScattered;
  state.SetLabel(scattered ? "scattered pairs" : "neighbours in index order");
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = g_allocations.load(std::memory_order_relaxed);
    int less = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t j = scattered ? (i * 7919) % n : (i + 1) % n;
      less += orvn::compare_versions(v[i], v[j]) < 0 ? 1 : 0;
    }
    benchmark::DoNotOptimize(less);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  report(state, n, allocations);
}
BENCHMARK(BM_CompareVersions)->Arg(kNeighbours)->Arg(kScattered)->Unit(benchmark::kMillisecond);

// Parsing allocates (the text and the part lists); a non-zero count here
// shows that the counter sees the allocations it should.
void BM_ParseVersion(benchmark::State& state) {
  const auto& v = versions();
  if (v.empty()) {
    state.SkipWithError("real data folder ../shared/realdata is absent; nothing to parse");
    return;
  }
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = g_allocations.load(std::memory_order_relaxed);
    for (const auto& version : v) benchmark::DoNotOptimize(orvn::parse_version(version.text));
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  report(state, v.size(), allocations);
}
BENCHMARK(BM_ParseVersion)->Unit(benchmark::kMillisecond);

}  // namespace
