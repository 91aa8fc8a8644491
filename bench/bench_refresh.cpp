// The catalog refresh against a fake transport.
//
//   bench_refresh [benchmark options]   in-process timings:
//     BM_RefreshSlowNetwork/R     every fetch takes 200 ms, R repositories in
//                                 the list; the counter ideal_ms is
//                                 sum over the waves of ceil(n/6) x 200 ms
//     BM_RefreshRealIndexes       the 8 real indexes of a REAPER installation
//                                 answered at once (cache files written);
//                                 cpu_ms counts every thread of the build
//     BM_RefreshRealIndexesCached the same catalog from the cache, offline
//     BM_XmllintStream            `xmllint --stream --noout` over the same
//                                 8 files, as a whole process; cpu_ms is its
//                                 user and system time
//   bench_refresh --once            one real-index refresh as a whole process,
//                                 printing the entries per source (for hyperfine)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../tests/support/fake_http.hpp"
#include "catalog/refresh.hpp"

namespace fs = std::filesystem;
using namespace orvn;
using namespace std::chrono_literals;

// Handed to posix_spawnp below so that xmllint runs with this process's own environment.
extern char** environ;

namespace {

// Fixed, not taken from the machine, so that the entry counts of two hosts can be compared.
constexpr Platform kPlatform = Platform::LinuxX86_64;
// Both the fake transport's delay and the unit of ideal_ms, which multiplies by count(). The
// literal has to stay in milliseconds: written as 1s, count() would give 1 and not 1000.
constexpr auto kDelay = 200ms;

fs::path real_resource() { return fs::path(ORVN_REALDATA_DIR) / "portable-win64"; }
fs::path real_cache() { return real_resource() / "ReaPack" / "cache"; }

// A file that can't be opened gives an empty string, not an error.
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// CPU time of all threads of this process together, so with parallel work it can exceed the
// elapsed time. 1 s and 500,000,000 ns give 1500.
double process_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// User plus system time of the child processes that have ended and been waited for. A child still
// running adds nothing, so callers take the difference only after waitpid.
double children_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// A cache folder of its own, removed at the end.
class TempCache {
 public:
  // The process id keeps two runs at the same time apart. Within one process each instance gets
  // the same folder, and the first one destroyed removes it, so only one may live at a time.
  TempCache() : dir_(fs::temp_directory_path() / fmt::format("orvn-bench-refresh-{}", ::getpid())) {
    fs::create_directories(dir_);
  }
  ~TempCache() { fs::remove_all(dir_); }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

// The remotes of the real installation, each answered with its cached index;
// ReaTeam Extensions also under its built-in address.
std::vector<RepoRow> serve_real_indexes(test::FakeHttp& http) {
  const std::vector<ReapackRemote> remotes = read_reapack_remotes(real_resource());
  for (const ReapackRemote& remote : remotes) {
    std::string body = read_all(real_cache() / (remote.name + ".xml"));
    // Compared by key and not by raw text, as elsewhere in this file. The position 3 ties this to
    // the order of BUILTIN_SOURCES.
    if (repo_url_key(remote.url) == repo_url_key(BUILTIN_SOURCES[3].url)) {
      // Passes a copy, and has to come before the body is moved away below.
      http.serve(std::string(BUILTIN_SOURCES[3].url), body);
    }
    http.serve(remote.url, std::move(body));
  }
  return builtin_repositories({remotes}, RepoSettings{});
}

// Ends the process with status 2 on an error, so callers can use the catalog without a check.
Catalog refresh_or_die(HttpClient& http, const fs::path& cache, bool offline,
                       const std::vector<RepoRow>& rows) {
  auto catalog = refresh_catalog(http, kPlatform, cache, true, offline, rows);
  if (!catalog) {
    std::fprintf(stderr, "%s\n", catalog.error().message().c_str());
    std::exit(2);
  }
  return std::move(*catalog);
}

// The rounds of six that each wave needs, as the refresh will select them.
double ideal_ms(const std::vector<RepoRow>& rows) {
  const std::string builtin[] = {repo_url_key(BUILTIN_SOURCES[3].url),
                                 repo_url_key(BUILTIN_SOURCES[4].url)};
  std::size_t listed = 0;
  for (const RepoRow& row : rows) {
    const std::string key = repo_url_key(row.url);
    // Adds 1 for an enabled row that the first wave doesn't already cover. The two keys catch a
    // built-in index that the user's own list names again.
    listed += row.enabled && row.origin != RepoOrigin::builtin && key != builtin[0] && key != builtin[1];
  }
  std::size_t extras = 0;
  for (const ExtraScriptRepository& extra : EXTRA_SCRIPT_REPOSITORIES) {
    bool taken = false;
    // A disabled row also counts as taken: being in the list at all keeps the repository out of
    // the extras.
    for (const RepoRow& row : rows) taken |= repo_url_key(row.url) == repo_url_key(extra.url);
    extras += !taken;
  }
  // Division rounded up. With six workers, 0 gives 0, 6 gives 1 and 7 gives (7 + 5) / 6 = 2.
  auto rounds = [](std::size_t n) { return (n + kFetchWorkers - 1) / kFetchWorkers; };
  return double(rounds(BUILTIN_SOURCES.size()) + rounds(listed) + rounds(extras)) *
         double(kDelay.count());
}

void BM_RefreshSlowNetwork(benchmark::State& state) {
  test::FakeHttp http(kDelay);
  std::vector<RepoRow> rows;
  for (int i = 0; i < state.range(0); ++i) {
    const std::string url = fmt::format("https://example.test/{}/index.xml", i);
    // Enabled and of user origin, so ideal_ms counts each of these rows in the listed wave.
    rows.push_back({repo_id(url), fmt::format("R{}", i), url, "example.test", true, RepoOrigin::user, true});
    http.serve(url, fmt::format(R"(<index version="1" name="R{}"><category name="C"><reapack )"
                                R"(name="p.lua" type="script"><version name="1"><source>)"
                                R"(https://example.test/p.lua</source></version></reapack>)"
                                R"(</category></index>)", i));
  }
  TempCache cache;
  for (auto _ : state) benchmark::DoNotOptimize(refresh_or_die(http, cache.path(), false, rows));
  state.counters["ideal_ms"] = ideal_ms(rows);
}
// The sizes sit around the rounds of six: 0, 1, 2, 4 and 6 rounds for the listed wave. Real time
// is needed because waiting on the delay uses hardly any CPU.
BENCHMARK(BM_RefreshSlowNetwork)->Arg(0)->Arg(6)->Arg(7)->Arg(20)->Arg(36)
    ->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RefreshRealIndexesSlowNetwork(benchmark::State& state) {
  test::FakeHttp http(kDelay);
  const std::vector<RepoRow> rows = serve_real_indexes(http);
  TempCache cache;
  for (auto _ : state) benchmark::DoNotOptimize(refresh_or_die(http, cache.path(), false, rows));
  state.counters["ideal_ms"] = ideal_ms(rows);
}
BENCHMARK(BM_RefreshRealIndexesSlowNetwork)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RefreshRealIndexes(benchmark::State& state) {
  test::FakeHttp http;
  const std::vector<RepoRow> rows = serve_real_indexes(http);
  TempCache cache;
  std::size_t entries = 0;
  // Taken after the indexes are read from disk, so cpu_ms covers the refreshes alone.
  const double cpu_before = process_cpu_ms();
  for (auto _ : state) entries = refresh_or_die(http, cache.path(), false, rows).entries.size();
  state.counters["cpu_ms"] = (process_cpu_ms() - cpu_before) / double(state.iterations());
  state.counters["entries"] = double(entries);
}
BENCHMARK(BM_RefreshRealIndexes)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RefreshRealIndexesCached(benchmark::State& state) {
  test::FakeHttp http;
  const std::vector<RepoRow> rows = serve_real_indexes(http);
  TempCache cache;
  // Fills the cache, untimed. The offline rounds below read from it.
  refresh_or_die(http, cache.path(), false, rows);
  std::size_t entries = 0;
  for (auto _ : state) entries = refresh_or_die(http, cache.path(), true, rows).entries.size();
  state.counters["entries"] = double(entries);
}
BENCHMARK(BM_RefreshRealIndexesCached)->UseRealTime()->Unit(benchmark::kMillisecond);

// The standard streaming XML check over the same bytes, started as a program.
void BM_XmllintStream(benchmark::State& state) {
  std::vector<std::string> args = {"xmllint", "--stream", "--noout"};
  for (const auto& item : fs::directory_iterator(real_cache())) args.push_back(item.path());
  std::vector<char*> argv;
  // Runs once args is complete: a later push_back could move the strings and leave these pointers
  // dangling.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Discards only the child's standard output; its error messages still show.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const double cpu_before = children_cpu_ms();
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xmllint", &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("xmllint is not installed");
      // Without a child there is no pid to wait for.
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("xmllint failed");
  }
  posix_spawn_file_actions_destroy(&actions);
  state.counters["cpu_ms"] = (children_cpu_ms() - cpu_before) / double(state.iterations());
}
BENCHMARK(BM_XmllintStream)->UseRealTime()->Unit(benchmark::kMillisecond);

// Reads the indexes from disk like xmllint does, then builds the catalog.
int run_once() {
  test::FakeHttp http;
  const std::vector<RepoRow> rows = serve_real_indexes(http);
  TempCache cache;
  // Started after the files are read, so the printed time is the build alone, while hyperfine sees
  // the whole process.
  const auto start = std::chrono::steady_clock::now();
  const Catalog catalog = refresh_or_die(http, cache.path(), false, rows);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  std::map<std::string, std::size_t> per_url;
  for (const CatalogEntry& entry : catalog.entries) {
    // Entries of another origin are passed over, so the lines per source can add up to less than
    // the catalog's total.
    if (const auto* origin = std::get_if<ReapackIndexOrigin>(&entry.origin)) ++per_url[origin->url];
  }
  for (const SourceInfo& info : catalog.sources) {
    std::printf("%-20s %6zu %s\n", info.name.c_str(), per_url[info.url], info.ok ? "ok" : "failed");
  }
  std::printf("%-20s %6zu   built in %.1f ms\n", "catalog", catalog.entries.size(), took.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!fs::is_directory(real_cache())) {
    std::fprintf(stderr, "the real data folder %s is absent\n", real_cache().c_str());
    return 2;
  }
  // Handled before the library sees the arguments, since it would report --once as unrecognized.
  // It counts only as the first argument.
  if (argc > 1 && std::string(argv[1]) == "--once") return run_once();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
