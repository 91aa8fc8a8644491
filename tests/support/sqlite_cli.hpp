// The sqlite3 command as an independent reader of ReaPack registries, so a
// test compares what the code reads with what another program sees.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvn::test {

inline std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What the sqlite3 command prints for `sql` run on `db`.
inline std::string sqlite3_cli(const std::filesystem::path& db, std::string_view sql,
                               std::string_view options = "-readonly -json") {
  const std::string command = "sqlite3 -batch " + std::string(options) + " " +
                              shell_quote(db.string()) + " " + shell_quote(sql) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run sqlite3";
    return {};
  }
  std::string out;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << sql << "\n" << out;
  return out;
}

inline nlohmann::json cli_rows(const std::filesystem::path& db, std::string_view sql) {
  const std::string out = sqlite3_cli(db, sql);
  return out.empty() ? nlohmann::json::array() : nlohmann::json::parse(out);
}

}  // namespace orvn::test
