// Reading the largest real index (ReaTeam Scripts, 4.1 MB) and turning it
// into catalog entries for this machine's platform. The /iterations:1 run
// is one whole read as a process does it, for comparison with
// `xmllint --stream --noout` under hyperfine.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "manager/platform.hpp"
#include "sources/reapack_entries.hpp"
#include "sources/reapack_index.hpp"

namespace {

const std::filesystem::path kIndex =
    std::filesystem::path(ORVN_REALDATA_DIR) / "ReaScripts" / "index.xml";

std::string read_index() {
  std::ifstream in(kIndex, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The index's text, or none when the real data folder is absent (the
// benchmark is then skipped).
std::string index_text(benchmark::State& state) {
  std::string text = read_index();
  if (text.empty()) state.SkipWithError("real data folder ../shared/realdata is absent");
  return text;
}

// The parsed index, or none when it does not read (the benchmark is then skipped).
std::optional<orvn::ParsedIndex> parsed(benchmark::State& state, const std::string& text) {
  auto index = orvn::parse_reapack_index(text);
  if (index) return std::move(*index);
  state.SkipWithError(index.error().message().c_str());
  return std::nullopt;
}

std::vector<orvn::CatalogEntry> entries_of(orvn::ParsedIndex index) {
  return orvn::index_to_catalog_entries(std::move(index),
                                        "https://github.com/ReaTeam/ReaScripts/raw/master/index.xml",
                                        orvn::build_platform(), false, {});
}

void BM_ParseReapackIndex(benchmark::State& state) {
  const std::string text = index_text(state);
  if (text.empty()) return;
  for (auto _ : state) benchmark::DoNotOptimize(orvn::parse_reapack_index(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseAndConvert(benchmark::State& state) {
  const std::string text = index_text(state);
  if (text.empty()) return;
  for (auto _ : state) {
    auto index = parsed(state, text);
    if (!index) return;
    benchmark::DoNotOptimize(entries_of(std::move(*index)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The conversion alone, freeing the index it takes: each round's parse, and
// the freeing of the entries it makes (a catalog keeps them), are left out.
void BM_Convert(benchmark::State& state) {
  const std::string text = index_text(state);
  if (text.empty()) return;
  for (auto _ : state) {
    state.PauseTiming();
    auto index = parsed(state, text);
    if (!index) return;
    state.ResumeTiming();
    auto entries = entries_of(std::move(*index));
    benchmark::DoNotOptimize(entries);
    state.PauseTiming();
    // Moved out, so the list's own storage goes too: `entries = {}` keeps
    // it, and its freeing, which gathers the freed entries' small blocks,
    // would be timed with the next round.
    entries = std::vector<orvn::CatalogEntry>();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_ParseReapackIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndConvert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndConvert)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Convert)->Unit(benchmark::kMillisecond);
