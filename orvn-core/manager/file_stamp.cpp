/*
 * Takes a file's identity, size and times from a single stat call, so they belong together.
 */
#include "manager/file_stamp.hpp"

#include <sys/stat.h>

namespace orvn {

FileStamp file_stamp(const std::filesystem::path& path) {
  struct stat st{};
  // Every failure, not just a missing file, gives the default stamp, so two failures compare
  // equal.
  if (::stat(path.c_str(), &st) != 0) return {};
  constexpr std::int64_t kNs = 1'000'000'000;
  return FileStamp{.present = true,
                   .device = static_cast<std::uint64_t>(st.st_dev),
                   .inode = static_cast<std::uint64_t>(st.st_ino),
                   .size = static_cast<std::int64_t>(st.st_size),
                   .modified_ns = st.st_mtim.tv_sec * kNs + st.st_mtim.tv_nsec,
                   .changed_ns = st.st_ctim.tv_sec * kNs + st.st_ctim.tv_nsec};
}

}  // namespace orvn
