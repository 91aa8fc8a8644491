// A stand-in for a running REAPER: a copy of `sleep` named reaper.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

extern char** environ;

namespace orvn::test {

// A copy of `sleep` named reaper, run from a folder, stopped when the test ends.
class FakeReaper {
 public:
  explicit FakeReaper(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    exe_ = folder / "reaper";
    std::filesystem::copy_file(std::filesystem::canonical("/bin/sleep"), exe_);
    std::filesystem::permissions(exe_, std::filesystem::perms::owner_all);
    char arg0[] = "reaper";
    char arg1[] = "60";
    char* argv[] = {arg0, arg1, nullptr};
    if (::posix_spawn(&pid_, exe_.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~FakeReaper() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  std::filesystem::path exe_;
  pid_t pid_ = -1;
};


}  // namespace orvn::test
