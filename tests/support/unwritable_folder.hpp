// A data folder that the program cannot write, made in a forked child so the
// test process itself keeps its rights, and a lock that another process takes
// and never lets go.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace orvn::test {

enum class Unwritable {
  No,              // the folder as it is
  ReadOnlyMount,   // a read-only bind mount of it, in a mount namespace of the child's own
  AsAnotherUser,   // the child runs as "nobody": the folder and its files are root's
};

struct ChildReport {
  bool skipped = false;  // the system refused the setting; `text` says why
  std::string text;
};

namespace detail {

inline std::string make_unwritable(const std::filesystem::path& folder, Unwritable how) {
  const char* dir = folder.c_str();
  switch (how) {
    case Unwritable::No: return {};
    case Unwritable::ReadOnlyMount:
      if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
      // Private first, or the read-only mount would show in the test's own namespace.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(dir, dir, nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, dir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        return std::string("no read-only bind mount: ") + std::strerror(errno);
      }
      return {};
    case Unwritable::AsAnotherUser:
      if (::geteuid() != 0) return "not root: no other user to become";
      constexpr uid_t kNobody = 65534;
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0) {
        return std::string("cannot become nobody: ") + std::strerror(errno);
      }
      return {};
  }
  return "unknown setting";
}

}  // namespace detail

// Runs `body` in a forked child in which `folder` is as `how` says, and gives
// back the text the body returns. As another user, the folder's parent must
// let others pass (a test's TempDir does).
inline ChildReport report_from_child(const std::filesystem::path& folder, Unwritable how,
                                     const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return {false, "no pipe"};
  const pid_t child = ::fork();
  if (child < 0) return {false, "no fork"};
  if (child == 0) {
    ::close(out[0]);
    const std::string refused = detail::make_unwritable(folder, how);
    const std::string text = refused.empty() ? "=" + body() : "!" + refused;
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(out[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (text.empty()) return {false, "the child ended without a report"};
  return {text[0] == '!', text.substr(1)};
}

// Another process that holds the lock on `lock_file` until this object ends,
// as a stopped or hung process of ours would hold it for ever. Should the
// test wait for it nonetheless, the holder lets go after a minute, so a wait
// that never gives up shows as a failed test rather than a hung one.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& lock_file) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      ::alarm(60);
      if (::write(ready[1], "h", 1) == 1) {
        for (;;) ::pause();
      }
      ::_exit(1);
    }
    ::close(ready[1]);
    char byte = 0;
    holding_ = child_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~LockHolder() {
    if (child_ <= 0) return;
    ::kill(child_, SIGKILL);
    int status = 0;
    ::waitpid(child_, &status, 0);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool holding() const { return holding_; }

 private:
  pid_t child_ = -1;
  bool holding_ = false;
};

}  // namespace orvn::test
