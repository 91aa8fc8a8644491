// Small helpers shared by the unit tests: temporary folders, scoped
// environment variables and the location of the real-data files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

namespace orvn::test {

namespace fs = std::filesystem;

// A fresh folder under the system temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("orvn-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// Sets (or unsets, with nullopt) one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Points HOME and the XDG folders at a temporary folder for one test.
class ScopedHome {
 public:
  ScopedHome()
      : home_("HOME", dir_.path().string()),
        data_("XDG_DATA_HOME", (dir_ / "xdg-data").string()),
        cache_("XDG_CACHE_HOME", (dir_ / "xdg-cache").string()),
        config_("XDG_CONFIG_HOME", (dir_ / "xdg-config").string()) {}
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv home_, data_, cache_, config_;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The shared real-data folder, or nothing when this checkout stands alone.
// `text` as one word of a shell command, whatever it holds.
inline std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::optional<fs::path> realdata_dir() {
  fs::path p = ORVN_REALDATA_DIR;
  if (fs::is_directory(p)) return fs::canonical(p);
  return std::nullopt;
}

}  // namespace orvn::test

// Skips the current test, with a message, when the real-data folder is absent.
#define ORVN_REQUIRE_REALDATA(var)                                                   \
  auto var##_opt = ::orvn::test::realdata_dir();                                     \
  if (!var##_opt) GTEST_SKIP() << "real data folder ../shared/realdata is absent"; \
  const std::filesystem::path var = *var##_opt
