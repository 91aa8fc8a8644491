// What the backup tests ask of an archive: that three independent readers
// (libzip with its consistency check, Python's zipfile, Info-ZIP's unzip)
// accept it, and how Python lists its entries.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "manager/install.hpp"
#include "support/testutil.hpp"

namespace orvn::test {

struct CommandOutput {
  int status = -1;
  std::string text;
};

inline CommandOutput run_command(const std::string& command) {
  CommandOutput out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.text.append(buffer, n);
  out.status = ::pclose(pipe);
  return out;
}

// One line per entry: name, method (0 stored, 8 deflated), the date-time
// tuple, the mode bits made-by Unix carries, sizes.
inline std::string python_listing(const std::filesystem::path& archive) {
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    print(i.filename, i.compress_type, '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time,\n"
      "          oct(i.external_attr >> 16), i.create_system, i.file_size, i.flag_bits & 0x800)\n";
  auto out = run_command("python3 -c " + shell_quote(script) + " " + shell_quote(archive.native()));
  EXPECT_EQ(out.status, 0) << out.text;
  return out.text;
}

inline void expect_readers_accept(const std::filesystem::path& archive) {
  int error = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  EXPECT_NE(z, nullptr) << "libzip ZIP_CHECKCONS refused it: " << error;
  if (z) zip_discard(z);
  python_listing(archive);
  auto unzip = run_command("unzip -tqq " + shell_quote(archive.native()));
  EXPECT_EQ(unzip.status, 0) << unzip.text;
}

inline Install backup_install(std::filesystem::path resource_dir, std::string id = "std",
                              std::string label = "REAPER") {
  Install install;
  install.id = std::move(id);
  install.label = std::move(label);
  install.resource_dir = std::move(resource_dir);
  return install;
}

}  // namespace orvn::test

#include <fcntl.h>
#include <zlib.h>

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "backup/restore.hpp"
#include "backup/zip_writer.hpp"
#include "support/testutil.hpp"
#include "json/json.hpp"
#include "manager/backup_records.hpp"
#include "manager/unique_fd.hpp"

namespace orvn::test {

inline std::string raw_deflate(std::string_view data) {
  auto packed = deflate_raw(data);
  EXPECT_TRUE(packed);
  return packed ? *packed : std::string();
}

// One entry of a hand-made archive; `declared` lies about its size;
// `windows` says it was made on Windows, where '\\' separates folders too.
struct CraftedEntry {
  std::string name;
  std::string data;
  mode_t mode = 0100644;
  std::optional<std::uint64_t> declared;
  bool windows = false;
};

// A central directory record as it stands in the archive's bytes.
struct CentralRecord {
  std::string name;  // its bytes, whatever they are
  std::uint16_t flags = 0;
  std::size_t offset = 0;  // of the record in the file
};

// The central directory of a small archive (no zip64), read from the end record.
inline std::vector<CentralRecord> central_records(const std::string& bytes) {
  auto get = [&](std::size_t at, int size) {
    std::uint32_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes.at(at + i));
    return v;
  };
  const std::size_t end = bytes.rfind("PK\x05\x06");
  EXPECT_NE(end, std::string::npos);
  std::vector<CentralRecord> records;
  if (end == std::string::npos) return records;
  std::size_t at = get(end + 16, 4);
  for (std::uint32_t i = 0; i < get(end + 10, 2); ++i) {
    const std::size_t name_size = get(at + 28, 2);
    records.push_back({bytes.substr(at + 46, name_size), static_cast<std::uint16_t>(get(at + 8, 2)), at});
    at += 46 + name_size + get(at + 30, 2) + get(at + 32, 2);
  }
  return records;
}

inline BackupManifest crafted_manifest(std::string install_id) {
  return BackupManifest{.created = "2025-03-01T09:05:07Z", .kind = "manual", .label = "REAPER",
                        .installId = std::move(install_id), .source = "/elsewhere"};
}

// An archive as another program (or an attacker) might write it, manifest last.
inline void craft_archive(const std::filesystem::path& path, const std::vector<CraftedEntry>& entries,
                          const BackupManifest& manifest) {
  std::filesystem::create_directories(path.parent_path());
  const UniqueFd fd(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644));
  ASSERT_GE(fd.get(), 0);
  ZipWriter zip(fd.get(), path.string());
  auto add = [&](const CraftedEntry& e) {
    const std::string packed = raw_deflate(e.data);
    ASSERT_TRUE(zip.begin_entry({.name = e.name, .deflated = true, .mode = e.mode}));
    ASSERT_TRUE(zip.write(packed));
    const auto crc = crc32_z(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size());
    ASSERT_TRUE(zip.end_entry({static_cast<std::uint32_t>(crc), e.declared.value_or(e.data.size()), packed.size()}));
  };
  for (const auto& e : entries) add(e);
  add(CraftedEntry{.name = std::string(kBackupManifestEntry), .data = json::to_pretty(manifest)});
  ASSERT_TRUE(zip.finish());
  // Our writer says every entry was made on Unix; the system byte of the
  // "made by" field says otherwise for the Windows ones (0: MS-DOS).
  std::string bytes = read_file(path);
  const auto records = central_records(bytes);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].windows) bytes[records.at(i).offset + 5] = 0;
  }
  write_file(path, bytes);
}

// An honest archive of one entry of `size` zeros restores only where its
// declared bytes fit: refused one byte below, accepted at the seam.
inline void expect_free_space_seam(std::size_t size) {
  TempDir dir;
  craft_archive(dir / "big.zip", {{.name = "big.bin", .data = std::string(size, '\0')}},
                crafted_manifest("std"));
  int error = 0;
  zip_t* archive = zip_open((dir / "big.zip").c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(archive, nullptr);
  const std::uint64_t needed = size + json::to_pretty(crafted_manifest("std")).size();
  EXPECT_TRUE(check_unpacked_size(archive, dir.path(), needed));
  auto refused = check_unpacked_size(archive, dir.path(), needed - 1);
  zip_discard(archive);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("io {}: not enough free space: the archive holds {} bytes, {} are free",
                        dir.path().string(), needed, needed - 1));
}

}  // namespace orvn::test
