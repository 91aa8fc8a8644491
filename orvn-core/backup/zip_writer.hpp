// The zip format of our backup archives, written to a file descriptor that
// stays seekable: each entry's local header is written before its data with
// its CRC and sizes put back afterwards, so no data descriptor is needed and
// every reader sees the sizes up front. Zip64 records appear only where a
// value needs them. Times are UTC, and every entry says it was made on Unix
// with its file mode, so an unpacked program keeps its executable bit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "manager/error.hpp"

namespace orvn {

// A size written as 32 bits must stay below the zip64 marker 0xFFFFFFFF.
inline constexpr std::uint64_t kZip32Max = 0xFFFF'FFFEULL;

// The refusal of a file that grew, while it was read, past what an entry
// not started in large-file form can hold.
CoreError zip_entry_overflow(std::string_view name);

struct ZipEntryStart {
  std::string name;      // stored as given; flagged UTF-8 when it is
  bool deflated = true;  // else stored
  bool large = false;    // sizes live in a zip64 field of the local header
  std::time_t mtime = 0;
  mode_t mode = 0100644;  // st_mode, type bits included
};

struct ZipEntryEnd {
  std::uint32_t crc = 0;
  std::uint64_t size = 0;    // uncompressed
  std::uint64_t packed = 0;  // as stored
};

// `data` as one raw deflate stream (no zlib or gzip wrapper), at the default
// level; for small entries written whole.
Result<std::string> deflate_raw(std::string_view data);

// The zip date and time fields of a UTC time: 1980-01-01 00:00:00 for a time
// the fields cannot hold (before 1980, after 2107).
std::uint32_t zip_dos_time(std::time_t time);

class ZipWriter {
 public:
  // `fd` is borrowed; `shown_path` names the file in errors.
  ZipWriter(int fd, std::string shown_path);

  Status begin_entry(const ZipEntryStart& start);
  Status write(std::string_view data);
  // Puts the CRC and sizes back into the local header. An entry not started
  // as large whose sizes need 64 bits is refused (Parse "zip"), since its
  // header cannot hold them.
  Status end_entry(const ZipEntryEnd& end);
  // The central directory and end records, everything on disk.
  Status finish();

  std::uint64_t entries() const { return central_count_; }

 private:
  Status flush();
  Status put_back(std::uint64_t offset, std::string_view bytes);
  Status io_failure() const;

  int fd_;
  std::string shown_path_;
  std::string buffer_;             // bytes not yet written
  std::uint64_t buffer_start_ = 0;  // file offset of buffer_[0]
  std::string central_;
  std::uint64_t central_count_ = 0;
  // The entry in progress.
  ZipEntryStart current_;
  std::uint64_t current_offset_ = 0;
  std::uint32_t current_dos_ = 0;
  std::uint16_t current_flags_ = 0;
};

}  // namespace orvn
