#include "manager/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "manager/paths.hpp"
#include "manager/timefmt.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

// A rename that fails with EEXIST instead of replacing an earlier copy.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // The file system cannot refuse to replace; under the store's lock a look first does as well.
  struct stat st{};
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

Status write_store_bytes(const fs::path& file, std::string_view bytes, std::optional<mode_t> mode) {
  return mode ? atomic_file_write(file, bytes, *mode) : atomic_file_write(file, bytes);
}

Result<fs::path> move_aside_corrupt(const fs::path& file) {
  if (auto checked = check_no_nul(file); !checked) return fail(std::move(checked.error()));
  const std::string base = file.filename().native() + ".corrupt-" + utc_now_compact();
  for (int n = 0; n < 1000; ++n) {
    const fs::path aside = file.parent_path() / (n == 0 ? base : fmt::format("{}-{}", base, n));
    if (rename_no_replace(file, aside)) return aside;
    if (errno != EEXIST) return fail(CoreError::io_errno(display_path(file)));
  }
  return fail(CoreError::io(display_path(file), std::error_code(EEXIST, std::generic_category())));
}

}  // namespace orvn
