/*
 * Assembles a zip archive through a memory buffer in front of one descriptor. Each entry runs
 * begin_entry, then write for its already packed bytes, then end_entry, which patches the local
 * header and appends the matching record to the in-memory central directory; finish comes once,
 * after the last entry. The current_ fields carry an entry's header values from begin_entry to
 * end_entry, so entries cannot overlap. Offsets come from buffer_start_ plus the buffered length,
 * which must equal the bytes produced so far, counted from file offset 0.
 */
#include "backup/zip_writer.hpp"

#include <unistd.h>
#include <zlib.h>

#include <cstring>

#include <fmt/format.h>

#include "manager/durable_write.hpp"
#include "manager/paths.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint16_t kUtf8Flag = 0x0800;
constexpr std::uint16_t kVersionPlain = 20;
constexpr std::uint16_t kVersionZip64 = 45;
constexpr std::uint16_t kMadeByUnix = 3 << 8;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint32_t kMarker32 = 0xFFFF'FFFF;
constexpr std::uint16_t kMarker16 = 0xFFFF;
constexpr std::size_t kLocalFixedSize = 30;
// Larger pieces bypass the buffer.
constexpr std::size_t kBufferSize = 1024 * 1024;

// Zip fields are little-endian, so bytes are shifted out one by one whatever the host's order:
// 0x0800 goes out as 00 08.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v & kMarker32));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}
// The marker sends a reader to the zip64 end record for the real value.
std::uint32_t narrow32(std::uint64_t v) { return v > kZip32Max ? kMarker32 : static_cast<std::uint32_t>(v); }

}  // namespace

Result<std::string> deflate_raw(std::string_view data) {
  z_stream z{};
  // Negative window bits make zlib leave out its header and checksum, as zip entries require.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail(CoreError::parse("zip", "deflate could not start"));
  }
  // deflateBound covers the worst case, so a single Z_FINISH call can complete the stream;
  // anything but Z_STREAM_END counts as failure.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return fail(CoreError::parse("zip", "deflate failed"));
  return out;
}

CoreError zip_entry_overflow(std::string_view name) {
  return CoreError::parse(
      "zip", fmt::format("{}: grew past 4 GiB while it was read, more than its entry can hold", name));
}

std::uint32_t zip_dos_time(std::time_t time) {
  constexpr std::uint32_t kEarliest = (1u << 5 | 1u) << 16;  // 1980-01-01 00:00:00
  std::tm tm{};
  if (time < 0 || ::gmtime_r(&time, &tm) == nullptr) return kEarliest;
  const int year = tm.tm_year + 1900;
  if (year < 1980 || year > 2107) return kEarliest;
  // The year counts from 1980 and seconds are halved, so odd seconds round down. For 2025-03-01
  // 09:05:07 the date is 45<<9 | 3<<5 | 1 = 23137 and the clock 9<<11 | 5<<5 | 3 = 18595, which
  // reads back as 09:05:06.
  const auto date = static_cast<std::uint32_t>((year - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  const auto clock = static_cast<std::uint32_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  return date << 16 | clock;
}

ZipWriter::ZipWriter(int fd, std::string shown_path) : fd_(fd), shown_path_(std::move(shown_path)) {
  buffer_.reserve(kBufferSize);
}

Status ZipWriter::io_failure() const { return fail(CoreError::io_errno(shown_path_)); }

// Empties the whole buffer or fails; put_back relies on a header never being left half written and
// half buffered.
Status ZipWriter::flush() {
  if (!write_all(fd_, buffer_)) return io_failure();
  buffer_start_ += buffer_.size();
  buffer_.clear();
  return {};
}

Status ZipWriter::begin_entry(const ZipEntryStart& start) {
  // The length field has 16 bits, so 65535 bytes is the longest name. The check runs before any
  // state or output changes.
  if (start.name.size() > kMarker16) {
    return fail(CoreError::parse("zip", fmt::format("{}: name too long", start.name)));
  }
  current_ = start;
  current_offset_ = buffer_start_ + buffer_.size();
  current_dos_ = zip_dos_time(start.mtime);
  // A Linux file name need not be UTF-8: one that is not goes in as its bytes,
  // unflagged, as zip tools on Unix store and read such names.
  current_flags_ = is_valid_utf8(start.name) ? kUtf8Flag : 0;
  std::string& h = buffer_;
  put32(h, kLocalSignature);
  put16(h, start.large ? kVersionZip64 : kVersionPlain);
  put16(h, current_flags_);
  put16(h, start.deflated ? 8 : 0);
  put32(h, current_dos_);
  put32(h, 0);  // crc, put back at the end
  // Large entries hold the marker here for good; end_entry fills the zip64 field instead. Other
  // entries get zeros that end_entry overwrites.
  put32(h, start.large ? kMarker32 : 0);
  put32(h, start.large ? kMarker32 : 0);
  put16(h, static_cast<std::uint16_t>(start.name.size()));
  // The extra field is 4 bytes of id and length plus two 8-byte sizes, 20 in all.
  put16(h, start.large ? 20 : 0);
  h += start.name;
  if (start.large) {
    put16(h, kZip64ExtraId);
    put16(h, 16);
    put64(h, 0);
    put64(h, 0);
  }
  // The header is appended whole, past the buffer limit if need be, and flushed only afterwards.
  return buffer_.size() >= kBufferSize ? flush() : Status{};
}

Status ZipWriter::write(std::string_view data) {
  if (buffer_.size() + data.size() <= kBufferSize) {
    buffer_ += data;
    return {};
  }
  // Buffered bytes must reach the file first, or this piece would land ahead of them. The buffer
  // is then empty, so buffer_start_ alone moves on by the piece's size.
  if (auto flushed = flush(); !flushed) return flushed;
  if (!write_all(fd_, data)) return io_failure();
  buffer_start_ += data.size();
  return {};
}

Status ZipWriter::put_back(std::uint64_t offset, std::string_view bytes) {
  // A header still in memory is patched there; an earlier one is already in the file. pwrite
  // leaves the file position alone, so later appends still go to the end.
  if (offset >= buffer_start_) {
    std::memcpy(buffer_.data() + (offset - buffer_start_), bytes.data(), bytes.size());
    return {};
  }
  const auto written = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  if (written != static_cast<ssize_t>(bytes.size())) return io_failure();
  return {};
}

Status ZipWriter::end_entry(const ZipEntryEnd& end) {
  const bool large = current_.large;
  // Refused before anything is put back or added to the central directory.
  if (!large && (end.size > kZip32Max || end.packed > kZip32Max)) {
    return fail(zip_entry_overflow(current_.name));
  }
  std::string crc;
  put32(crc, end.crc);
  // The CRC follows 14 bytes of signature, version, flags, method and time; the 32-bit sizes start
  // at 18.
  if (auto done = put_back(current_offset_ + 14, crc); !done) return done;
  std::string sizes;
  if (large) {
    put64(sizes, end.size);
    put64(sizes, end.packed);
    // Skips the fixed header, the name and the field's id and length: an entry at 0 with a 5-byte
    // name has its sizes at 39.
    const std::uint64_t extra = current_offset_ + kLocalFixedSize + current_.name.size() + 4;
    if (auto done = put_back(extra, sizes); !done) return done;
  } else {
    // The 32-bit fields hold the packed size first, the zip64 field the uncompressed size first.
    put32(sizes, static_cast<std::uint32_t>(end.packed));
    put32(sizes, static_cast<std::uint32_t>(end.size));
    if (auto done = put_back(current_offset_ + 18, sizes); !done) return done;
  }

  const bool far = current_offset_ > kZip32Max;
  // Holds just the values whose 32-bit fields carry the marker, in the fixed order size, packed
  // size, offset: 16 bytes if large, 8 if only far, 24 if both.
  std::string extra;
  if (large) {
    put64(extra, end.size);
    put64(extra, end.packed);
  }
  if (far) put64(extra, current_offset_);
  const bool zip64 = large || far;
  std::string& c = central_;
  put32(c, kCentralSignature);
  put16(c, kMadeByUnix | kVersionZip64);
  put16(c, zip64 ? kVersionZip64 : kVersionPlain);
  put16(c, current_flags_);
  put16(c, current_.deflated ? 8 : 0);
  put32(c, current_dos_);
  put32(c, end.crc);
  put32(c, large ? kMarker32 : static_cast<std::uint32_t>(end.packed));
  put32(c, large ? kMarker32 : static_cast<std::uint32_t>(end.size));
  put16(c, static_cast<std::uint16_t>(current_.name.size()));
  put16(c, static_cast<std::uint16_t>(extra.empty() ? 0 : extra.size() + 4));
  put16(c, 0);  // comment
  put16(c, 0);  // disk
  put16(c, 0);  // internal attributes
  // Unix tools read the file mode from the upper 16 bits of the external attributes.
  put32(c, static_cast<std::uint32_t>(current_.mode) << 16);
  put32(c, far ? kMarker32 : static_cast<std::uint32_t>(current_offset_));
  c += current_.name;
  if (!extra.empty()) {
    put16(c, kZip64ExtraId);
    put16(c, static_cast<std::uint16_t>(extra.size()));
    c += extra;
  }
  ++central_count_;
  return {};
}

Status ZipWriter::finish() {
  // Taken before the directory is written, since write moves the position on.
  const std::uint64_t central_offset = buffer_start_ + buffer_.size();
  const std::uint64_t central_size = central_.size();
  if (auto written = write(central_); !written) return written;
  std::string tail;
  // A count of 65535 is itself the 16-bit marker, so zip64 starts there and not one later.
  const bool zip64 = central_count_ >= kMarker16 || central_offset > kZip32Max || central_size > kZip32Max;
  if (zip64) {
    const std::uint64_t record_offset = central_offset + central_size;
    put32(tail, kZip64EndSignature);
    // The record's length without its signature and this field: 56 - 12 = 44.
    put64(tail, 44);
    put16(tail, kMadeByUnix | kVersionZip64);
    put16(tail, kVersionZip64);
    put32(tail, 0);
    put32(tail, 0);
    put64(tail, central_count_);
    put64(tail, central_count_);
    put64(tail, central_size);
    put64(tail, central_offset);
    put32(tail, kZip64LocatorSignature);
    put32(tail, 0);
    // Readers find the classic end record first, step back to this locator, and follow the offset
    // to the zip64 record.
    put64(tail, record_offset);
    put32(tail, 1);
  }
  const auto count16 = static_cast<std::uint16_t>(zip64 ? kMarker16 : central_count_);
  put32(tail, kEndSignature);
  put16(tail, 0);
  put16(tail, 0);
  put16(tail, count16);
  put16(tail, count16);
  put32(tail, zip64 ? narrow32(central_size) : static_cast<std::uint32_t>(central_size));
  put32(tail, zip64 ? narrow32(central_offset) : static_cast<std::uint32_t>(central_offset));
  put16(tail, 0);
  if (auto written = write(tail); !written) return written;
  return flush();
}

}  // namespace orvn
