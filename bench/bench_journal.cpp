// Writing and reading back a journal of 10,000 applied steps, the size of a
// large first set-up. The journal text is also left in the temporary folder
// (its path is the benchmarks' label) so that a general JSON tool can be timed
// on the same bytes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "plan/journal.hpp"

namespace {

constexpr std::size_t kSteps = 10'000;

// The mix of a real set-up: downloads and placed files dominate, with the
// registry, key-map and state steps of the packages among them.
orvn::AppliedStep applied_step(std::size_t i) {
  using namespace orvn;
  const std::string pkg = fmt::format("Scripts/ReaTeam Scripts/Items/Package {:05}.lua", i);
  const std::string digest = fmt::format("{:064x}", i * 2654435761u);
  switch (i % 6) {
    case 0:
      return {
          step::Download{"https://example.test/" + pkg, digest, fmt::format("s{}", i), 4096 + i},
          undo::None{}};
    case 1:
      return {step::PlaceFile{fmt::format("s{}", i), pkg, digest}, undo::DeleteNew{pkg, digest}};
    case 2:
      return {
          step::KbScriptAdd{0, pkg, fmt::format("_RS{:040x}", i)},
          undo::KbRemoveLine{fmt::format("SCR 4 0 RS{:040x} \"Custom: {}\" \"{}\"", i, pkg, pkg)}};
    case 3: {
      RegSpec entry{"ReaTeam Scripts", "Items",   pkg, "A package",  1,
                    "1.0.0",           "someone", 0,   {{pkg, 1, 0}}};
      return {step::RegistryUpsert{entry}, undo::RegistryRestore{std::nullopt, entry}};
    }
    case 4:
      return {
          step::StateRecord{pkg, "1.0.0", {{pkg, digest}}},
          undo::StateRestore{pkg, nlohmann::json{{"version", "0.9"}, {"files", {{pkg, digest}}}}}};
    default:
      return {step::IniSet{"reaper.ini", "REAPER", fmt::format("key{}", i), "1"},
              undo::IniRestore{"reaper.ini", "REAPER", fmt::format("key{}", i), "0", "1"}};
  }
}

const orvn::Journal& big_journal() {
  static const orvn::Journal journal = [] {
    orvn::Journal j{"20250131T120000123Z-1a2b-07",
                    "2025-01-31T12:00:00Z",
                    "standard",
                    "Set up",
                    {},
                    true,
                    false,
                    false};
    for (std::size_t i = 0; i < kSteps; ++i) j.applied.push_back(applied_step(i));
    return j;
  }();
  return journal;
}

const std::string& journal_file_text() {
  static const std::string text = orvn::journal_text(big_journal());
  return text;
}

const std::string& journal_file_path() {
  static const std::string path = [] {
    auto p = std::filesystem::temp_directory_path() / "orvn-bench-journal.json";
    std::ofstream(p, std::ios::binary) << journal_file_text();
    return p.string();
  }();
  return path;
}

void finish(benchmark::State& state) {
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * journal_file_text().size()));
  state.SetLabel(journal_file_path());
}

void BM_JournalWrite(benchmark::State& state) {
  const orvn::Journal& j = big_journal();
  for (auto _ : state) benchmark::DoNotOptimize(orvn::journal_text(j));
  finish(state);
}

void BM_JournalRead(benchmark::State& state) {
  const std::string& text = journal_file_text();
  for (auto _ : state) {
    auto j = orvn::read_journal(text);
    if (!j) state.SkipWithError(j.error().c_str());
    benchmark::DoNotOptimize(j);
  }
  finish(state);
}

// What the executor does for every run: the text written, then read back.
void BM_JournalWriteAndRead(benchmark::State& state) {
  const orvn::Journal& j = big_journal();
  for (auto _ : state) {
    auto back = orvn::read_journal(orvn::journal_text(j));
    if (!back || back->applied.size() != kSteps) state.SkipWithError("journal did not read back");
    benchmark::DoNotOptimize(back);
  }
  finish(state);
}

}  // namespace

BENCHMARK(BM_JournalWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JournalRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JournalWriteAndRead)->Unit(benchmark::kMillisecond);
