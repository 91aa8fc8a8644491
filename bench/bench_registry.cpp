// The registry queries on the real registry of a REAPER installation
// (1,992 entries, 4,222 files).
//
//   bench_registry [benchmark options]        in-process timings
//   bench_registry --once entries RESOURCE    one whole-process run of a view's read
//   bench_registry --once owners RESOURCE PATHS
//                                             the owner of every path listed in PATHS
//
// The --once forms let bench_registry.sh set this program beside the sqlite3
// command running the same statements.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "registry/reapack_registry.hpp"

namespace fs = std::filesystem;
using namespace orvn;

namespace {

// Times opening, reading, searching and changing a package registry, either as Google Benchmark
// cases or, when --once comes first, as a single query whose row count is printed. The reading
// cases open the real registry read-only, while those that need write access work on a
// RegistryCopy in the temporary folder. Each benchmark case asks have_real_data before anything
// else, because open_or_die ends the whole process with status 2 when it gets no registry.
fs::path real_resource() { return fs::path(ORVN_REALDATA_DIR) / "portable-win64"; }

ReapackRegistry open_or_die(const fs::path& resource, RegistryAccess access) {
  auto opened = open_reapack_registry(resource, access);
  // An open can fail with an error, or succeed and still hold no registry. Only the first has an
  // error to read, so the message below is chosen by that difference.
  if (!opened || !*opened) {
    std::fprintf(stderr, "cannot open the registry in %s: %s\n", resource.c_str(),
                 opened ? "no registry.db" : opened.error().message().c_str());
    std::exit(2);
  }
  return std::move(**opened);
}

std::vector<RegistryEntry> all_entries(ReapackRegistry& registry) {
  auto entries = registry_entries_with_files(registry);
  if (!entries) {
    std::fprintf(stderr, "%s\n", entries.error().message().c_str());
    std::exit(2);
  }
  return std::move(*entries);
}

// A writable copy of the real registry, removed at the end.
class RegistryCopy {
 public:
  // The process id keeps parallel runs apart. Two copies alive in one process would share the
  // folder, and the first destructor would remove it for both.
  RegistryCopy() : dir_(fs::temp_directory_path() / ("orvn-bench-registry-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_ / "ReaPack");
    fs::copy_file(real_resource() / "ReaPack" / "registry.db", dir_ / "ReaPack" / "registry.db",
                  fs::copy_options::overwrite_existing);
    // copy_file carries the source's permissions over, so a read-only original would give a copy
    // that cannot be opened for writing.
    fs::permissions(dir_ / "ReaPack" / "registry.db", fs::perms::owner_read | fs::perms::owner_write);
  }
  ~RegistryCopy() { fs::remove_all(dir_); }
  const fs::path& resource() const { return dir_; }

 private:
  fs::path dir_;
};

bool have_real_data(benchmark::State& state) {
  if (fs::exists(real_resource() / "ReaPack" / "registry.db")) return true;
  state.SkipWithError("real data folder ../shared/realdata is absent");
  return false;
}

void BM_OpenReadOnly(benchmark::State& state) {
  if (!have_real_data(state)) return;
  // The returned registry is a temporary, so its destruction is timed together with the open.
  for (auto _ : state) benchmark::DoNotOptimize(open_or_die(real_resource(), RegistryAccess::ReadOnly));
}
BENCHMARK(BM_OpenReadOnly)->Unit(benchmark::kMicrosecond);

void BM_OpenReadWriteWithProbe(benchmark::State& state) {
  if (!have_real_data(state)) return;
  // Made before the loop, so copying the file is not timed.
  RegistryCopy copy;
  for (auto _ : state) {
    ReapackRegistry registry = open_or_die(copy.resource(), RegistryAccess::ReadWrite);
    if (!registry.writable) state.SkipWithError("the copy is not writable");
  }
}
BENCHMARK(BM_OpenReadWriteWithProbe)->Unit(benchmark::kMicrosecond);

// What an overview or the package browser does: open, read everything, close.
void BM_EntriesWithFiles(benchmark::State& state) {
  if (!have_real_data(state)) return;
  for (auto _ : state) {
    ReapackRegistry registry = open_or_die(real_resource(), RegistryAccess::ReadOnly);
    benchmark::DoNotOptimize(all_entries(registry));
  }
}
BENCHMARK(BM_EntriesWithFiles)->Unit(benchmark::kMillisecond);

void BM_FindEntry(benchmark::State& state) {
  if (!have_real_data(state)) return;
  ReapackRegistry registry = open_or_die(real_resource(), RegistryAccess::ReadOnly);
  const std::vector<RegistryEntry> entries = all_entries(registry);
  std::size_t i = 0;
  for (auto _ : state) {
    // The index wraps round: with 1,992 entries, i = 1992 gives entry 0 again.
    const RegistryEntry& e = entries[i++ % entries.size()];
    benchmark::DoNotOptimize(find_registry_entry(registry, e.remote, e.category, e.package));
  }
}
BENCHMARK(BM_FindEntry)->Unit(benchmark::kMicrosecond);

void BM_EntryOwningPath(benchmark::State& state) {
  if (!have_real_data(state)) return;
  ReapackRegistry registry = open_or_die(real_resource(), RegistryAccess::ReadOnly);
  std::vector<std::string> paths;
  // The paths are copied out because the vector from all_entries lives only until this loop ends.
  for (const RegistryEntry& e : all_entries(registry)) {
    for (const RegistryFile& f : e.files) paths.push_back(f.path);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(registry_entry_owning_path(registry, paths[i++ % paths.size()]));
  }
}
BENCHMARK(BM_EntryOwningPath)->Unit(benchmark::kMicrosecond);

// One registry step of a plan and its undo: each is an immediate transaction with its commit.
void BM_UpsertThenRemove(benchmark::State& state) {
  if (!have_real_data(state)) return;
  RegistryCopy copy;
  ReapackRegistry registry = open_or_die(copy.resource(), RegistryAccess::ReadWrite);
  const RegSpec spec{"Bench", "Items", "bench.lua", "a benchmark entry", 1, "1.0", "bench", 0,
                     {{"Scripts/Bench/bench.lua", 1, 0}, {"Scripts/Bench/bench-data.txt", 0, 0}}};
  for (auto _ : state) {
    auto put = registry_upsert_entry(registry, spec);
    // Removing by the spec's own remote, category and package lets the next pass start without the
    // entry again.
    auto removed = registry_remove_entry(registry, spec.remote, spec.category, spec.package);
    if (!put || !removed) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_UpsertThenRemove)->Unit(benchmark::kMillisecond);

int run_once(int argc, char** argv) {
  const std::string query = argc > 2 ? argv[2] : "";
  // The counts include the program name and --once, so entries needs 4 arguments and owners 5.
  // This check must come before argv[3] and argv[4] are read.
  if (argc < 4 || (query != "entries" && query != "owners") || (query == "owners" && argc < 5)) {
    std::fprintf(stderr, "usage: bench_registry --once entries RESOURCE | owners RESOURCE PATHS\n");
    return 2;
  }
  ReapackRegistry registry = open_or_die(argv[3], RegistryAccess::ReadOnly);
  std::size_t rows = 0;
  if (query == "entries") {
    // An entry counts as one row plus one for each file, so an entry with three files adds 4.
    for (const RegistryEntry& e : all_entries(registry)) rows += 1 + e.files.size();
  } else {
    std::ifstream paths(argv[4]);
    for (std::string path; std::getline(paths, path);) {
      auto owner = registry_entry_owning_path(registry, path);
      // A failed lookup or a path without an owner adds nothing. An owner is counted again for
      // each of its listed paths: two paths of a three-file entry add 8.
      if (owner && *owner) rows += 1 + (*owner)->files.size();
    }
  }
  std::printf("%zu rows\n", rows);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before the library sees the arguments, since --once would be reported as unrecognized
  // below.
  if (argc > 1 && std::string(argv[1]) == "--once") return run_once(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
