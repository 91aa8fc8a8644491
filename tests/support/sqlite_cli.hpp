// The sqlite3 command as an independent reader of ReaPack registries, so a
// test compares what the code reads with what another program sees.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/testutil.hpp"

namespace orvn::test {

struct Sqlite3Run {
  int status = -1;  // pclose's; -1 when the command could not be started
  std::string out;  // its output and its errors
};

// The sqlite3 command run with `sql` on `db`, which may fail.
inline Sqlite3Run sqlite3_run(const std::filesystem::path& db, std::string_view sql, std::string_view options) {
  const std::string command = "sqlite3 -batch " + std::string(options) + " " +
                              shell_quote(db.string()) + " " + shell_quote(sql) + " 2>&1";
  Sqlite3Run run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
  run.status = ::pclose(pipe);
  return run;
}

// What the sqlite3 command prints for `sql` run on `db`, which must succeed.
inline std::string sqlite3_cli(const std::filesystem::path& db, std::string_view sql,
                               std::string_view options = "-readonly -json") {
  Sqlite3Run run = sqlite3_run(db, sql, options);
  EXPECT_EQ(run.status, 0) << sql << "\n" << run.out;
  return std::move(run.out);
}

// Whether the sqlite3 command could take the write lock at once ("written",
// "locked", or what else it said): another process, so it goes by the
// file's locks alone, whatever SQLite's own table of this process's locks
// says.
inline std::string sqlite3_write_attempt(const std::filesystem::path& db) {
  const Sqlite3Run run = sqlite3_run(db, "BEGIN IMMEDIATE; ROLLBACK;", "");
  if (run.status == 0) return "written";
  return run.out.find("database is locked") != std::string::npos ? "locked" : run.out;
}

inline nlohmann::json cli_rows(const std::filesystem::path& db, std::string_view sql) {
  const std::string out = sqlite3_cli(db, sql);
  return out.empty() ? nlohmann::json::array() : nlohmann::json::parse(out);
}

}  // namespace orvn::test
