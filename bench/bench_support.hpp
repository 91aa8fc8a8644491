// Shared by the benchmarks of the real installation: stopping on a failure,
// and the floor of every registry read, one sqlite3 join of entries and
// files through the C API giving the list the registry's reader gives.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace orvn::bench
