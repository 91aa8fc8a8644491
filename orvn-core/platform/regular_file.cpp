/*
 * Opens a file and proves it regular before its bytes are read. The check is made on the open
 * descriptor, which travels on with its stat data in RegularFile for read_all and for the time
 * conversion.
 */
#include "platform/regular_file.hpp"

#include <fcntl.h>

#include <unistd.h>

#include <cerrno>

#include "manager/paths.hpp"

namespace orvn {

Result<RegularFile> open_file_no_link(const std::filesystem::path& path) {
  if (auto checked = check_no_nul(path); !checked) return fail(checked.error());
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail(CoreError::io_errno(display_path(path)));
  struct stat info {};
  // fstat asks about the descriptor, not the path, so the file checked is the file opened even if
  // the path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return fail(CoreError::io_errno(display_path(path)));
  if (!is_regular(info)) return fail(CoreError::io(display_path(path), "not a regular file"));
  // Reads of a regular file never block; clearing the flag keeps later
  // readers of the descriptor free of EAGAIN handling.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return RegularFile{std::move(fd), info};
}

Result<std::string> read_all(const RegularFile& file, const std::filesystem::path& path) {
  std::string bytes;
  // The size is only a hint for the allocation; the loop reads until end of file.
  bytes.reserve(static_cast<std::size_t>(file.info.st_size));
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(file.fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(CoreError::io_errno(display_path(path)));
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

std::uint64_t filetime_to_unix_ns(const struct stat& info) {
  // A negative count would wrap to a huge value in the unsigned cast.
  if (info.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
}

}  // namespace orvn
