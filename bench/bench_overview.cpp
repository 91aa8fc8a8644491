// The overview of a real REAPER installation (portable, ReaPack's registry of
// 1,992 packages and 4,222 files) against the catalog of the eight indexes
// its ReaPack had cached, and the registry reads it rests on:
//
//   BM_OverviewRealFolder       build_overview: registry, state, file checks, rows, counts
//   BM_InstalledContext         open_registry_and_state alone
//   BM_FilesPerEntry            the entries, then one files query per entry
//   BM_EntriesWithFiles         the registry's reader: entries and files, two ordered scans
//   BM_OneJoin                  one sqlite3 join of entries and files giving the same list
//   BM_OwnerPerPath             the owner lookup the file rule makes, for every registered path
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../tests/support/real_catalog.hpp"
#include "bench_support.hpp"
#include "catalog/rows.hpp"

namespace fs = std::filesystem;
using namespace orvn;
using namespace orvn::bench;

namespace {

ReapackRegistry open_registry() {
  auto opened = value_or_die(open_reapack_registry(real_resource(), RegistryAccess::ReadOnly));
  if (!opened) die("no registry.db in " + real_resource().string());
  return std::move(*opened);
}

const Catalog& real_catalog() {
  static const Catalog catalog = load_real_catalog(build_platform());
  return catalog;
}

std::vector<RegistryEntry> files_per_entry(ReapackRegistry& registry) {
  std::vector<RegistryEntry> entries = value_or_die(registry_entries_with_files(registry));
  for (RegistryEntry& entry : entries)
    entry.files = value_or_die(registry_files_of(registry, entry.id));
  return entries;
}

void BM_OverviewRealFolder(benchmark::State& state) {
  if (!have_real_data(state)) return;
  const Catalog& catalog = real_catalog();
  const Install install = test::portable_install_at(real_resource());
  std::size_t rows = 0;
  for (auto _ : state) {
    const Overview overview = build_overview(catalog, install, {}, false);
    rows = overview.components.size();
    benchmark::DoNotOptimize(overview.health);
  }
  state.counters["catalog_entries"] = static_cast<double>(catalog.entries.size());
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_OverviewRealFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InstalledContext(benchmark::State& state) {
  if (!have_real_data(state)) return;
  const Install install = test::portable_install_at(real_resource());
  for (auto _ : state) benchmark::DoNotOptimize(open_registry_and_state(install));
}
BENCHMARK(BM_InstalledContext)->Unit(benchmark::kMillisecond)->UseRealTime();

template <auto Read>
void BM_RegistryRead(benchmark::State& state) {
  if (!have_real_data(state)) return;
  {
    // All three reads give the same entries with the same files.
    ReapackRegistry registry = open_registry();
    const auto want = value_or_die(registry_entries_with_files(registry));
    if (Read(registry) != want) die("the reads disagree");
  }
  for (auto _ : state) {
    ReapackRegistry registry = open_registry();
    benchmark::DoNotOptimize(Read(registry));
  }
}
std::vector<RegistryEntry> entries_with_files(ReapackRegistry& registry) {
  return value_or_die(registry_entries_with_files(registry));
}
BENCHMARK(BM_RegistryRead<files_per_entry>)
    ->Name("BM_FilesPerEntry")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RegistryRead<entries_with_files>)
    ->Name("BM_EntriesWithFiles")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RegistryRead<one_join>)
    ->Name("BM_OneJoin")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_OwnerPerPath(benchmark::State& state) {
  if (!have_real_data(state)) return;
  std::vector<std::string> paths;
  {
    ReapackRegistry registry = open_registry();
    for (const RegistryEntry& entry : entries_with_files(registry)) {
      for (const RegistryFile& file : entry.files) paths.push_back(file.path);
    }
  }
  for (auto _ : state) {
    ReapackRegistry registry = open_registry();
    for (const std::string& path : paths) {
      benchmark::DoNotOptimize(registry_entry_owning_path(registry, path));
    }
  }
  state.counters["paths"] = static_cast<double>(paths.size());
}
BENCHMARK(BM_OwnerPerPath)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
