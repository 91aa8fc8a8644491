// Opening a file that must be a plain file of its own folder. Program
// folders and archives may hold links, FIFOs and devices: a link would be
// followed out of the folder, and opening a FIFO for reading waits for a
// writer for ever.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "manager/error.hpp"
#include "manager/unique_fd.hpp"

namespace orvn {

struct RegularFile {
  UniqueFd fd;
  struct stat info;
};

// Opens `path` for reading without following a final link and without
// blocking; anything but a regular file is an Io error naming the path.
Result<RegularFile> open_file_no_link(const std::filesystem::path& path);

// The rest of an opened file's bytes; `path` names it in errors.
Result<std::string> read_all(const RegularFile& file, const std::filesystem::path& path);

// A file's modification time in nanoseconds since 1970-01-01 UTC; 0 before that.
std::uint64_t filetime_to_unix_ns(const struct stat& info);

// Whether `info` describes a regular file (not a link, FIFO, socket or device).
inline bool is_regular(const struct stat& info) { return S_ISREG(info.st_mode); }

}  // namespace orvn
