#include "manager/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

#include "manager/paths.hpp"

namespace orvn {

Result<UniqueFd> hold_file_lock(const std::filesystem::path& lock_file) {
  if (auto checked = check_no_nul(lock_file); !checked) return fail(std::move(checked.error()));
  UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail(CoreError::io_errno(display_path(lock_file)));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(CoreError::io_errno(display_path(lock_file)));
  }
  return fd;
}

Result<UniqueFd> hold_lock_beside(const std::filesystem::path& file) {
  const std::filesystem::path lock_file = file.native() + ".lock";
  std::error_code ec;
  if (lock_file.has_parent_path()) std::filesystem::create_directories(lock_file.parent_path(), ec);
  // Named as the store's own read would name it: the change never got that far.
  if (ec) return fail(CoreError::io(display_path(file), ec));
  return hold_file_lock(lock_file);
}

}  // namespace orvn
