#include "manager/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "manager/paths.hpp"

namespace orvn {

namespace {

using Clock = std::chrono::steady_clock;

bool folder_unwritable(int error) { return error == EROFS || error == EACCES || error == EPERM; }

// The lock file, created when missing; the errno of the failure.
std::expected<UniqueFd, int> open_lock_file(const std::filesystem::path& lock_file) {
  UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(errno);
  return fd;
}

// flock has no timed form: polling with a short, growing pause takes a lock
// that is let go at once in about a millisecond and costs little while a
// holder keeps it for long.
enum class Locked { Yes, Busy, Failed };
Locked lock_within(int fd, std::chrono::milliseconds wait, LockMode mode) {
  const auto deadline = Clock::now() + wait;
  std::chrono::milliseconds pause{1};
  const int operation = mode == LockMode::Shared ? LOCK_SH : LOCK_EX;
  while (::flock(fd, operation | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Locked::Failed;
    const auto now = Clock::now();
    if (now >= deadline) return Locked::Busy;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds{50});
  }
  return Locked::Yes;
}

CoreError busy(const std::filesystem::path& what, std::chrono::milliseconds wait) {
  return CoreError::io(
      display_path(what),
      fmt::format("busy: another process has held its lock for {:g} s; try again when it has finished",
                  std::chrono::duration<double>(wait).count()));
}

// The lock on `lock_file`; a busy one is named as `owner`.
std::expected<UniqueFd, LockRefusal> hold(const std::filesystem::path& lock_file,
                                          const std::filesystem::path& owner,
                                          std::chrono::milliseconds wait, LockMode mode) {
  if (auto checked = check_no_nul(lock_file); !checked) return std::unexpected(LockRefusal{checked.error()});
  auto fd = open_lock_file(lock_file);
  if (!fd) {
    return std::unexpected(LockRefusal{CoreError::io(display_path(lock_file),
                                                     std::error_code(fd.error(), std::generic_category())),
                                       folder_unwritable(fd.error())});
  }
  switch (lock_within(fd->get(), wait, mode)) {
    case Locked::Yes: return std::move(*fd);
    case Locked::Busy: return std::unexpected(LockRefusal{busy(owner, wait)});
    case Locked::Failed: break;
  }
  return std::unexpected(LockRefusal{CoreError::io_errno(display_path(lock_file))});
}

}  // namespace

Result<UniqueFd> hold_file_lock(const std::filesystem::path& lock_file, std::chrono::milliseconds wait,
                                LockMode mode) {
  auto held = hold(lock_file, lock_file, wait, mode);
  if (!held) return fail(std::move(held.error().error));
  return std::move(*held);
}

std::expected<UniqueFd, LockRefusal> hold_lock_beside(const std::filesystem::path& file,
                                                      std::chrono::milliseconds wait) {
  const std::filesystem::path lock_file = file.native() + ".lock";
  std::error_code ec;
  if (lock_file.has_parent_path()) std::filesystem::create_directories(lock_file.parent_path(), ec);
  // Named as the store's own read would name it: the change never got that far.
  if (ec) {
    return std::unexpected(LockRefusal{CoreError::io(display_path(file), ec), folder_unwritable(ec.value())});
  }
  return hold(lock_file, file, wait, LockMode::Exclusive);
}

}  // namespace orvn
