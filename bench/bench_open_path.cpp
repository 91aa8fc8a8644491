// The open_path guard with 100 installations, the asked folder inside the
// last one's program folder (so every managed folder is resolved), beside
// realpath(3) of the same folders, which is the least any guard must do.
// Both in this process; bench_open_path.sh compares whole processes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "manager/folders.hpp"
#include "manager/installs_store.hpp"
#include "shell_services.hpp"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  fs::path root;
  std::string target;
  std::vector<std::string> folders;  // the path and every managed folder

  Fixture() {
    char name[] = "/tmp/orvn-bench-open-path-XXXXXX";
    root = mkdtemp(name);
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
      setenv(var, (root / var).c_str(), 1);
    }
    fs::create_directories(orvn::app_data_dir() / "backups");
    fs::create_directories(orvn::app_cache_dir());
    orvn::InstallsFile file{.detected = true, .installs = {}};
    for (int i = 1; i <= 100; ++i) {
      const fs::path inst = root / "inst" / std::to_string(i);
      fs::create_directories(inst / "res");
      fs::create_directories(inst / "prog");
      file.installs.push_back({.id = "p-" + std::to_string(i),
                               .label = std::to_string(i),
                               .kind = orvn::InstallKind::Portable,
                               .platform = {},
                               .program_dir = inst / "prog",
                               .resource_dir = inst / "res"});
    }
    (void)orvn::save_installs_file(orvn::manager_data_dir(), file);
    target = (root / "inst/100/prog/Plugins").string();
    fs::create_directories(target);
    folders.push_back(target);
    auto managed = orvn::app::managed_folders();
    if (!managed) throw std::runtime_error(managed.error().message);
    for (const fs::path& folder : *managed) folders.push_back(folder.string());
  }
  ~Fixture() { fs::remove_all(root); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_OpenPathGuard(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto managed = orvn::app::managed_folders();
    auto resolved = managed ? orvn::app::open_managed_folder(f.target, *managed) : std::unexpected(managed.error());
    if (!resolved) state.SkipWithError(resolved.error().message.c_str());
    benchmark::DoNotOptimize(resolved);
  }
}
BENCHMARK(BM_OpenPathGuard);

// The guard's share that is no path resolution: the two store reads.
void BM_ManagedFoldersAlone(benchmark::State& state) {
  fixture();
  for (auto _ : state) benchmark::DoNotOptimize(orvn::app::managed_folders());
}
BENCHMARK(BM_ManagedFoldersAlone);

void BM_RealpathOfTheSameFolders(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    for (const std::string& folder : f.folders) {
      char* resolved = realpath(folder.c_str(), nullptr);
      benchmark::DoNotOptimize(resolved);
      std::free(resolved);
    }
  }
}
BENCHMARK(BM_RealpathOfTheSameFolders);

}  // namespace
