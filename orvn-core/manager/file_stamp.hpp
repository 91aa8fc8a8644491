// What tells one version of a file from another without reading it: its
// device and inode (a rename puts a new file in its place), size and the
// modification and change times. Another program that saves a file, in place
// or through a new file renamed over it, changes the stamp.
#pragma once

#include <cstdint>
#include <filesystem>

namespace orvn {

struct FileStamp {
  bool present = false;  // false: nothing could be examined at the path
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of what the path leads to (links followed).
FileStamp file_stamp(const std::filesystem::path& path);

}  // namespace orvn
