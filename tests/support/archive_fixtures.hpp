// Archives and program folders made in the tests: zips through libzip, tar.xz through
// libarchive's writer and liblzma, both able to carry the hostile names and
// entry kinds that extraction must refuse.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace orvn::test {

// Every regular file below `root` (links and FIFOs aside) with its bytes and
// permission bits, leaving out the relative paths that begin with `skip`.
using FileTree = std::map<std::string, std::pair<std::string, unsigned>>;
inline FileTree file_tree(const std::filesystem::path& root, std::string_view skip = {}) {
  namespace fs = std::filesystem;
  FileTree out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    const std::string rel = e.path().lexically_relative(root).generic_string();
    if (!skip.empty() && rel.starts_with(skip)) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[rel] = {std::string(std::istreambuf_iterator<char>(in), {}),
                static_cast<unsigned>(e.status().permissions() & fs::perms::all)};
  }
  return out;
}

struct ZipItem {
  std::string name;
  std::string data;  // a name ending in "/" or "\" makes a folder entry
};

inline void make_zip(const std::filesystem::path& path, const std::vector<ZipItem>& items) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  for (const auto& item : items) {
    const bool folder = item.name.ends_with('/') || item.name.ends_with('\\');
    if (folder) {
      ASSERT_GE(zip_dir_add(z, item.name.c_str(), ZIP_FL_ENC_RAW), 0) << item.name;
      continue;
    }
    zip_source_t* src = zip_source_buffer(z, item.data.data(), item.data.size(), 0);
    ASSERT_GE(zip_file_add(z, item.name.c_str(), src, ZIP_FL_ENC_RAW), 0) << item.name;
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Overwrites a 32-bit little-endian field at `offset` in every local and
// central header whose record starts with the given signature.
inline void patch_zip_u32(std::string& bytes, std::uint32_t signature, std::size_t offset,
                          std::uint32_t value) {
  const std::string sig{static_cast<char>(signature & 0xff),
                        static_cast<char>((signature >> 8) & 0xff),
                        static_cast<char>((signature >> 16) & 0xff),
                        static_cast<char>((signature >> 24) & 0xff)};
  for (std::size_t at = bytes.find(sig); at != std::string::npos; at = bytes.find(sig, at + 4)) {
    for (int i = 0; i < 4; ++i)
      bytes[at + offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
}
inline constexpr std::uint32_t kZipLocal = 0x04034b50;
inline constexpr std::uint32_t kZipCentral = 0x02014b50;

struct TarItem {
  std::string name;
  std::string data;
  unsigned type = AE_IFREG;  // AE_IFDIR, AE_IFLNK, AE_IFCHR, AE_IFIFO ...
  unsigned mode = 0644;
  std::string link;          // symlink target
  std::string hardlink;      // hard link target
};

// Streams a tar archive, 512-byte blocks and no padding beyond the end
// marker, through the xz encoder into a file. `extra` bytes follow the tar
// data inside the xz stream.
class TarXzWriter {
 public:
  explicit TarXzWriter(const std::filesystem::path& path, std::string extra = {})
      : out_(std::fopen(path.c_str(), "wb")), extra_(std::move(extra)) {
    EXPECT_NE(out_, nullptr);
    EXPECT_EQ(lzma_easy_encoder(&xz_, 0, LZMA_CHECK_CRC64), LZMA_OK);
    a_ = archive_write_new();
    archive_write_set_format_pax_restricted(a_);
    archive_write_add_filter_none(a_);
    archive_write_set_bytes_per_block(a_, 512);
    archive_write_set_bytes_in_last_block(a_, 1);
    archive_write_open2(a_, this, nullptr, &TarXzWriter::on_write, nullptr, nullptr);
  }

  void add(const TarItem& item) {
    add_header(item, item.data.size());
    if (!item.data.empty()) archive_write_data(a_, item.data.data(), item.data.size());
  }
  // A file of `size` zero bytes, written in pieces.
  void add_zeros(const std::string& name, std::uint64_t size) {
    add_header({name, {}, AE_IFREG, 0644, {}, {}}, size);
    const std::string zeros(1 << 20, '\0');
    for (std::uint64_t left = size; left > 0;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
      archive_write_data(a_, zeros.data(), n);
      left -= n;
    }
  }

  // The size of the tar stream (before the extra bytes).
  std::uint64_t finish() {
    archive_write_close(a_);
    archive_write_free(a_);
    const std::uint64_t tar_size = written_;
    feed(extra_.data(), extra_.size(), LZMA_RUN);
    feed(nullptr, 0, LZMA_FINISH);
    lzma_end(&xz_);
    std::fclose(out_);
    return tar_size;
  }

 private:
  void add_header(const TarItem& item, std::uint64_t size) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.name.c_str());
    archive_entry_set_filetype(e, item.type);
    archive_entry_set_perm(e, item.mode);
    archive_entry_set_size(e, item.type == AE_IFREG && item.hardlink.empty()
                                  ? static_cast<la_int64_t>(size)
                                  : 0);
    archive_entry_set_mtime(e, 1'700'000'000, 0);
    if (!item.link.empty()) archive_entry_set_symlink(e, item.link.c_str());
    if (!item.hardlink.empty()) archive_entry_set_hardlink(e, item.hardlink.c_str());
    EXPECT_GE(archive_write_header(a_, e), ARCHIVE_WARN) << item.name << archive_error_string(a_);
    archive_entry_free(e);
  }

  static la_ssize_t on_write(struct archive*, void* self, const void* data, size_t size) {
    auto* w = static_cast<TarXzWriter*>(self);
    w->written_ += size;
    w->feed(static_cast<const std::uint8_t*>(data), size, LZMA_RUN);
    return static_cast<la_ssize_t>(size);
  }

  void feed(const void* data, std::size_t size, lzma_action action) {
    xz_.next_in = static_cast<const std::uint8_t*>(data);
    xz_.avail_in = size;
    std::uint8_t buffer[1 << 16];
    while (true) {
      xz_.next_out = buffer;
      xz_.avail_out = sizeof buffer;
      const lzma_ret ret = lzma_code(&xz_, action);
      std::fwrite(buffer, 1, sizeof buffer - xz_.avail_out, out_);
      if (ret == LZMA_STREAM_END) return;
      EXPECT_EQ(ret, LZMA_OK);
      if (ret != LZMA_OK) return;
      if (action == LZMA_RUN && xz_.avail_in == 0) return;
    }
  }

  std::FILE* out_;
  std::string extra_;
  lzma_stream xz_ = LZMA_STREAM_INIT;
  struct archive* a_;
  std::uint64_t written_ = 0;
};

inline std::uint64_t make_tar_xz(const std::filesystem::path& path,
                                 const std::vector<TarItem>& items, std::string extra = {}) {
  TarXzWriter w(path, std::move(extra));
  for (const auto& item : items) w.add(item);
  return w.finish();
}

}  // namespace orvn::test
