// Backups at the sizes where the zip format changes shape: past 65,535
// entries, and files listed above the large-file limit. Minutes, not seconds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "backup/restore.hpp"
#include "backup/writer.hpp"
#include "support/backup_checks.hpp"
#include "support/testutil.hpp"

namespace orvn {
namespace {

namespace fs = std::filesystem;

// Extending an empty file with ftruncate gives it its full size without writing data, so a file of
// several gigabytes takes almost no time to make. The added bytes read as zeros. It returns
// nothing because the ASSERT macros need a void function.
void make_sparse(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

TEST(BackupSlow, SeventyThousandEntriesGetTheZip64EndRecords) {
  test::ScopedHome home;
  test::TempDir dir;
  // The files go into 70 folders of 1,000 each: i = 12345 becomes d12/f12345.txt. The total must
  // stay above 65,535, the most a 16-bit entry count can hold, or the zip64 end records would not
  // be needed.
  for (int i = 0; i < 70000; ++i) {
    test::write_file(dir / "res" / fmt::format("d{:02}", i / 1000) / fmt::format("f{:05}.txt", i), "x");
  }
  CancelFlag cancel;
  auto row = write_backup(test::backup_install(dir / "res"), dir / "backups", dir / "backups.json",
                          kBackupKindManual, {}, cancel);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->files, 70000u);
  const fs::path archive = dir / "backups" / row->id;
  test::expect_readers_accept(archive);
  int error = 0;
  const ZipHandle z(zip_open(archive.c_str(), ZIP_RDONLY, &error));
  ASSERT_TRUE(z);
  // The archive holds one entry more than the 70,000 files that the row counts.
  EXPECT_EQ(zip_get_num_entries(z.get(), 0), 70001);
  // These four bytes are the signature of the zip64 end of central directory record. Searching the
  // raw file shows that the writer really put the record there, which the entry count from a
  // reader would not prove by itself.
  EXPECT_NE(test::read_file(archive).find(std::string("PK\x06\x06", 4)), std::string::npos)
      << "zip64 end of central directory";
}

// The local header of each entry: version needed, the 32-bit sizes, the
// extra field's length, and the size a reader takes from the central record.
std::string local_headers(const fs::path& archive) {
  // A local header has 30 fixed bytes. The format skips the 4-byte signature, reads the version
  // needed, skips 12 bytes up to the sizes, then reads both sizes and the lengths of the name and
  // the extra field: 4 + 2 + 12 + 4 + 4 + 2 + 2 = 30.
  const std::string script =
      "import struct, sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1]); f = open(sys.argv[1], 'rb')\n"
      "for i in z.infolist():\n"
      "    f.seek(i.header_offset); h = f.read(30)\n"
      "    need, csize, usize, n, m = struct.unpack('<4xH12xIIHH', h)\n"
      "    print(i.filename, need, hex(csize), hex(usize), m, i.file_size)\n";
  auto out = test::run_command("python3 -c " + test::shell_quote(script) + " " + test::shell_quote(archive.native()));
  EXPECT_EQ(out.status, 0) << out.text;
  return out.text;
}

// A failed backup comes back as an empty path. The function returns a value, so it can only use
// EXPECT, and the caller has to stop on the empty path itself.
fs::path backup_of_sparse_file(const test::TempDir& dir, std::uint64_t size) {
  make_sparse(dir / "res" / "big.bin", size);
  CancelFlag cancel;
  auto row = write_backup(test::backup_install(dir / "res"), dir / "backups", dir / "backups.json",
                          kBackupKindManual, {}, cancel);
  EXPECT_TRUE(row) << row.error().message();
  return row ? dir / "backups" / row->id : fs::path();
}

struct LimitCase {
  // Used as the last part of the test's name, so it must be unique among the cases and free of
  // spaces and punctuation.
  std::string name;
  std::uint64_t size;
  std::string headers;  // a pattern local_headers() matches from its start
  bool read_back;       // all three readers decompress it (each pass costs tens of seconds)
};

class BackupLargeForm : public ::testing::TestWithParam<LimitCase> {};

// One case per test, so each stays inside the time limit of one test.
TEST_P(BackupLargeForm, StartsOnlyAboveTheListedLimit) {
  test::ScopedHome home;
  test::TempDir dir;
  const fs::path archive = backup_of_sparse_file(dir, GetParam().size);
  ASSERT_FALSE(archive.empty());
  const std::string headers = local_headers(archive);
  // The pattern is anchored with ^, so big.bin has to be the first entry printed, and its closing
  // line break pins the size from the central record to its last digit.
  EXPECT_THAT(headers, ::testing::ContainsRegex(GetParam().headers));
  if (GetParam().read_back) test::expect_readers_accept(archive);
}

// One byte separates the cases. Above the limit the header asks for version 45, fills both 32-bit
// sizes with 0xffffffff and carries 20 extra bytes: a 4-byte head and two 8-byte sizes. At the
// limit it keeps version 20, no extra field and the true size, 3,900,000,000 = 0xe8754700. The
// compressed size there is left open.
INSTANTIATE_TEST_SUITE_P(
    BackupSlow, BackupLargeForm,
    ::testing::Values(LimitCase{"Above", 3'900'000'001ULL, "^big\\.bin 45 0xffffffff 0xffffffff 20 3900000001\n", true},
                      LimitCase{"At", 3'900'000'000ULL, "^big\\.bin 20 0x[0-9a-f]+ 0xe8754700 0 3900000000\n", false}),
    [](const ::testing::TestParamInfo<LimitCase>& limit) { return limit.param.name; });

TEST(BackupSlow, EntryLyingAboutAGibibyteIsCutAtItsDeclaredSize) {
  test::ScopedHome home;
  test::TempDir dir;
  test::write_file(dir / "res" / "keep.txt", "keep");
  // The entry holds 1,073,741,824 zero bytes but declares 1,024. The restore as a whole must still
  // succeed and report the entry under failed, with no lying.bin written.
  test::craft_archive(dir / "backups" / "lying.zip",
                      {{.name = "lying.bin", .data = std::string(1u << 30, '\0'), .declared = 1024}},
                      test::crafted_manifest("std"));
  CancelFlag cancel;
  auto result = restore_from_backup(test::backup_install(dir / "res"), dir / "backups", dir / "backups.json",
                                    "lying.zip", true, {}, cancel);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->failed, std::vector<std::string>{"lying.bin: entry holds more data than it declares"});
  EXPECT_FALSE(fs::exists(dir / "res" / "lying.bin"));
  // Files with .orvn- in their names must not be left in the folder after the entry has been
  // refused.
  for (const auto& e : fs::directory_iterator(dir / "res")) {
    EXPECT_EQ(e.path().filename().string().find(".orvn-"), std::string::npos) << "left: " << e.path();
  }
}

TEST(BackupSlow, HonestGibibyteEntryOverTheFreeSpaceSeam) { test::expect_free_space_seam(1u << 30); }

}  // namespace
}  // namespace orvn
