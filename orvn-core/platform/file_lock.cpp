/*
 * Takes an exclusive lock on a file, creating it if needed, and returns the descriptor that holds
 * it.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "manager/paths.hpp"

namespace orvn {

Result<UniqueFd> hold_file_lock(const std::filesystem::path& lock_file) {
  if (auto checked = check_no_nul(lock_file); !checked) return fail(std::move(checked.error()));
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail(CoreError::io_errno(display_path(lock_file)));
  // Blocks while another holder has the lock; a signal only restarts the wait.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(CoreError::io_errno(display_path(lock_file)));
  }
  return fd;
}

}  // namespace orvn
