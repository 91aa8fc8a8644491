/*
 * Starts a program in its own session and collects its exit in the background. spawn_detached has
 * SpawnSetup describe the child, builds the argument and environment lists, spawns, then leaves
 * waitpid to a detached thread. The posix_spawn family returns its error number instead of setting
 * errno, so each result is wrapped directly.
 */
#include "platform/launch.hpp"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

namespace orvn {

namespace {

// Owns the two spawn objects so that every return path destroys them; not copyable, as a copy
// would destroy them twice.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int prepare(const std::filesystem::path& working_dir) {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (int rc = posix_spawn_file_actions_addchdir_np(&actions_, working_dir.c_str())) return rc;
    // Closes descriptors 3 and up in the child; 0, 1 and 2 stay as they are.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return rc;
    if (int rc = posix_spawnattr_setsigmask(&attr_, &none)) return rc;
    // Ignored signals would stay ignored across exec, so all are put back to their default.
    if (int rc = posix_spawnattr_setsigdefault(&attr_, &all)) return rc;
    // The mask and the default set above take effect only with their flags set here.
    return posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

std::vector<char*> argv_pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  // The pointers go into the strings' own buffers, so changing a string afterwards can leave its
  // pointer dangling.
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

std::expected<pid_t, std::error_code> spawn_detached(const std::filesystem::path& program,
                                                     const std::filesystem::path& working_dir,
                                                     const ChildEnvironment& env) {
  SpawnSetup setup;
  if (int rc = setup.prepare(working_dir)) {
    return std::unexpected(std::error_code(rc, std::generic_category()));
  }
  std::vector<std::string> args{program.string()};
  std::vector<std::string> entries = environment_entries(env);
  std::vector<char*> argv = argv_pointers(args);
  std::vector<char*> envp = argv_pointers(entries);
  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(),
                           envp.data())) {
    return std::unexpected(std::error_code(rc, std::generic_category()));
  }
  // Nobody waits for the program, so its exit is collected here. Without a
  // thread the program still runs; it lingers only until we exit.
  try {
    // Captures the pid by value, since the thread outlives this call. It may reap the child before
    // the caller looks at the returned pid.
    std::thread([pid] {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
  return pid;
}

}  // namespace orvn
