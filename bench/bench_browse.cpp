// One page of the package browser over a synthetic catalog of 50,000
// packages in 20 indexes (250 of them in ReaTeam Extensions, whose packages
// get the full installed-state rules with their file checks), against an
// installation whose ReaPack registry holds 2,000 of them. One name in
// twenty carries a word outside ASCII, so ICU's lower-casing is exercised.
// The goal is a page in under 50 ms.
//
//   bench_browse [benchmark options]
//     BM_Browse/<query>      one page: first page, one and two words, a word
//                            outside ASCII, the installed filter, repository
//                            and kind, the last page of all 50,000
//     BM_NewestReleaseScan   the floor of any page: each entry's newest release
//     BM_InstalledContext    the per-page read of the registry and state.json
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "catalog/browse.hpp"
#include "registry/reapack_registry.hpp"
#include "repos.hpp"

namespace fs = std::filesystem;
using namespace orvn;

namespace {

constexpr std::size_t kEntries = 50000;
constexpr std::size_t kIndexes = 20;
constexpr std::size_t kExtensionEntries = 250;
constexpr std::size_t kRegistered = 2000;

constexpr std::array<std::string_view, 24> kWords = {
    "item", "track", "glue",   "split",  "marker", "region", "envelope", "midi",
    "note", "fade",  "color",  "render", "tempo",  "take",   "volume",   "pan",
    "mute", "solo",  "select", "move",   "cursor", "loop",   "grid",     "send"};
constexpr std::array<std::string_view, 6> kForeignWords = {"Über",  "Échelle", "Großer",
                                                           "Ärger", "Ñandú",   "Звук"};
constexpr std::array<std::string_view, 4> kAuthors = {"amagalma", "mpl", "X-Raym", "Lokasenna"};
constexpr std::array<ComponentKind, 4> kKinds = {ComponentKind::Script, ComponentKind::Script,
                                                 ComponentKind::Effect, ComponentKind::Theme};

// A fixed sequence, so every run browses the same catalog.
struct Lcg {
  std::uint64_t state = 0x2545F4914F6CDD1DULL;
  std::size_t next(std::size_t below) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>((state >> 33) % below);
  }
};

std::string words(Lcg& random, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += ' ';
    text += kWords[random.next(kWords.size())];
  }
  return text;
}

Release make_release(std::string version, const std::string& target, bool prerelease) {
  return Release{
      .version = parse_version(version),
      .files = {ReleaseFile{.url = "https://files.example.test/" + target, .target = target}},
      .prerelease = prerelease};
}

CatalogEntry make_entry(Lcg& random, std::size_t i) {
  // Each index's packages follow one another, as the refresh merges them.
  const bool extension = i < kExtensionEntries;
  const std::size_t number =
      extension ? 0 : (i - kExtensionEntries) * (kIndexes - 1) / (kEntries - kExtensionEntries);
  const std::string index = extension ? std::string(kBuiltinRepositories[1].name)
                                      : fmt::format("Synthetic {:02}", number);
  const std::string url = extension ? std::string(kBuiltinRepositories[1].url)
                                    : fmt::format("https://example.test/{:02}/index.xml", number);
  const std::string category = fmt::format("Category {:02}", random.next(30));
  std::string name = fmt::format("{}_{}", kAuthors[random.next(kAuthors.size())], words(random, 3));
  if (i % 20 == 0) name += fmt::format(" {}", kForeignWords[random.next(kForeignWords.size())]);
  name += fmt::format(" {}.lua", i);
  const std::string target = fmt::format("Scripts/{}/{}/{}", index, category, name);

  CatalogEntry entry{
      .id = fmt::format("pkg:{}/{}/{}", index, category, name),
      .name = name,
      .description = words(random, 12 + random.next(20)) + ".\n\n  Written for tests.",
      .category = category,
      .origin = ReapackIndexOrigin{url, index},
      .kind = kKinds[random.next(kKinds.size())]};
  const std::size_t releases = 1 + random.next(3);
  for (std::size_t r = releases; r-- > 0;) {
    entry.releases.push_back(make_release(fmt::format("1.{}", r), target, r == 2 && i % 10 == 0));
  }
  return entry;
}

// The catalog, and a resource folder whose registry records every 24th
// package of the other repositories: as online, one release behind, or
// written with a "v".
class Fixture {
 public:
  Fixture() : dir_(fs::temp_directory_path() / fmt::format("orvn-bench-browse-{}", ::getpid())) {
    Lcg random;
    catalog_.entries.reserve(kEntries);
    for (std::size_t i = 0; i < kEntries; ++i) catalog_.entries.push_back(make_entry(random, i));
    catalog_.index_entries();

    fs::create_directories(dir_);
    install_ = Install{.id = "p-000000000000",
                       .label = "bench",
                       .kind = InstallKind::Portable,
                       .platform = build_platform(),
                       .program_dir = dir_,
                       .resource_dir = dir_};
    auto opened = open_reapack_registry(dir_, RegistryAccess::Create);
    if (!opened || !*opened) die("cannot create the registry");
    ReapackRegistry& registry = **opened;
    if (!registry.connection.exec("PRAGMA synchronous = OFF")) die("pragma failed");
    std::size_t registered = 0;
    for (std::size_t i = kExtensionEntries; registered < kRegistered; i += 24, ++registered) {
      const CatalogEntry& entry = catalog_.entries[i];
      const auto& origin = std::get<ReapackIndexOrigin>(entry.origin);
      const std::string& newest = entry.releases.front().version.text;
      const std::string version = registered % 4 == 0   ? "1.0"
                                  : registered % 4 == 1 ? "v" + newest
                                                        : newest;
      const RegSpec spec{.remote = origin.name,
                         .category = *entry.category,
                         .package = entry.name,
                         .kind = 1,
                         .version = version,
                         .files = {RegFile{.path = entry.releases.front().files.front().target}}};
      if (!registry_upsert_entry(registry, spec)) die("cannot write the registry");
    }
  }
  ~Fixture() { fs::remove_all(dir_); }

  const Catalog& catalog() const { return catalog_; }
  const Install& install() const { return install_; }

 private:
  [[noreturn]] static void die(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::exit(2);
  }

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
  const std::vector<std::string> pins = {f.catalog().entries[kExtensionEntries].id};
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

// The per-page read of the installation: 2,000 registry entries and state.json.
void BM_InstalledContext(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(open_registry_and_state(f.install()));
}
BENCHMARK(BM_InstalledContext)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
