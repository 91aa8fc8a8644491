// Shared by the benchmarks of the real installation: its folder and catalog,
// stopping on a failure, and the floor of every registry read, one sqlite3 join of entries and
// files through the C API giving the list the registry's reader gives.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "../tests/support/real_catalog.hpp"
#include "registry/reapack_registry.hpp"

namespace orvn::bench {

[[noreturn]] inline void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(2);
}

template <class T>
T value_or_die(Result<T> result) {
  if (!result) die(result.error().message());
  return std::move(*result);
}

constexpr std::string_view kJoin =
    "SELECT e.id, e.remote, e.category, e.package, e.desc, e.type, e.version, e.author, "
    "COALESCE(e.flags, 0), f.path, f.main, f.type, f.id IS NULL "
    "FROM entries e LEFT JOIN files f ON f.entry = e.id ORDER BY e.id, f.path";

inline std::vector<RegistryEntry> one_join(ReapackRegistry& registry) {
  auto statement = registry.connection.prepare(kJoin);
  if (!statement) die(statement.error().text);
  std::vector<RegistryEntry> entries;
  for (;;) {
    auto row = statement->step();
    if (!row) die(row.error().text);
    if (!*row) return entries;
    const std::int64_t id = statement->integer(0);
    if (entries.empty() || entries.back().id != id) {
      entries.push_back(RegistryEntry{id,
                                      statement->text(1),
                                      statement->text(2),
                                      statement->text(3),
                                      statement->text(4),
                                      statement->integer(5),
                                      statement->text(6),
                                      statement->text(7),
                                      statement->integer(8),
                                      {}});
    }
    if (statement->integer(12) == 0) {
      entries.back().files.push_back(
          RegistryFile{statement->text(9), statement->integer(10), statement->integer(11)});
    }
  }
}

inline std::filesystem::path real_resource() {
  return std::filesystem::path(ORVN_REALDATA_DIR) / "portable-win64";
}

inline bool have_real_data(benchmark::State& state) {
  if (std::filesystem::exists(real_resource() / "ReaPack" / "registry.db")) return true;
  state.SkipWithError("real data folder ../shared/realdata is absent");
  return false;
}

// The catalog of the eight indexes the real installation's ReaPack had
// cached; the refresh itself is measured by bench_refresh.
inline Catalog load_real_catalog(Platform platform) {
  const std::filesystem::path cache =
      std::filesystem::temp_directory_path() / fmt::format("orvn-bench-catalog-{}", ::getpid());
  Catalog built = value_or_die(test::catalog_from_reapack_cache(real_resource(), cache, platform));
  std::filesystem::remove_all(cache);
  return built;
}

// A copy of the real folder's files: planning opens the registry for
// writing, which the real data must never be. With `version`, every package
// of the copy's registry is recorded at that version.
struct RealCopy {
  std::filesystem::path root;
  RealCopy(const char* name, std::optional<std::string_view> version) {
    namespace fs = std::filesystem;
    root = fs::temp_directory_path() / fmt::format("orvn-bench-copy-{}-{}", name, ::getpid());
    fs::create_directories(root);
    for (const char* file : {"reaper.ini", "reaper-kb.ini", "reapack.ini", "whatsnew.txt"}) {
      fs::copy_file(real_resource() / file, root / file, fs::copy_options::overwrite_existing);
    }
    fs::copy(real_resource() / "ReaPack", root / "ReaPack",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    if (version) {
      ReapackRegistry registry =
          *value_or_die(open_reapack_registry(root, RegistryAccess::ReadWrite));
      const std::string sql = fmt::format("UPDATE entries SET version = '{}'", *version);
      if (!registry.connection.exec(sql.c_str())) die("cannot age the copy");
    }
  }
  RealCopy(const RealCopy&) = delete;
  RealCopy& operator=(const RealCopy&) = delete;
  ~RealCopy() { std::filesystem::remove_all(root); }
  Install install() const {
    Install install = test::portable_install_at(root);
    install.platform = Platform::LinuxX86_64;
    return install;
  }
};

}  // namespace orvn::bench
