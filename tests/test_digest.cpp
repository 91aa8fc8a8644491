/*
 * Checks SHA-1 and SHA-256 hex digests of strings and files, the comparison of two digests, and
 * UTC time stamps in two text forms. String digests are first pinned to known values; sha256_hex
 * then serves as the yardstick for the file digests and supplies input for the equality cases, so
 * a failure in the first test can explain later ones. File digests yield either a value or an
 * error, and both outcomes are tested.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "manager/digest.hpp"
#include "manager/timefmt.hpp"
#include "support/testutil.hpp"

namespace fs = std::filesystem;
using namespace orvn;
using orvn::test::TempDir;
using orvn::test::write_file;

using namespace std::string_literals;

// Published test vectors (FIPS 180 examples).
TEST(Digest, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes leave no room for the padding: 56 + 1 marker + 8 length bytes is 65, one more
  // than a 64-byte block, so a second block is hashed.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_NE(sha256_hex("a\0b"s), sha256_hex("a")) << "NUL bytes are content";
}

TEST(Digest, FileDigestStreamsTheWholeFile) {
  TempDir dir;
  // Larger than one read and not a multiple of it, so the last piece counts.
  std::string bytes;
  // Stops at 300,002 bytes, after 51851 and its NUL. The rising numbers keep the pieces different,
  // so one that is skipped or read twice changes the digest.
  for (int i = 0; bytes.size() < 300'000; ++i) bytes += std::to_string(i) + '\0';
  write_file(dir / "big.bin", bytes);
  write_file(dir / "empty", "");
  EXPECT_EQ(sha256_file_hex(dir / "big.bin"), sha256_hex(bytes));
  EXPECT_EQ(sha256_file_hex(dir / "empty"), sha256_hex(""));

  auto missing = sha256_file_hex(dir / "missing.zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "io " + (dir / "missing.zip").string() + ": No such file or directory (os error 2)");
  auto folder = sha256_file_hex(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), ErrorKind::Io);
  // The text before a NUL would name another, existing file.
  auto cut = sha256_file_hex(fs::path((dir / "big.bin").native() + "\0x"s));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), ErrorKind::Io);
}

TEST(Digest, EqualityIgnoresLetterCaseOnly) {
  const std::string lower = sha256_hex("abc");
  std::string upper = lower;
  // The cast matters because toupper is undefined for negative char values. Digits pass through
  // unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(sha256_equal(lower, upper));
  EXPECT_TRUE(sha256_equal(upper, lower));
  EXPECT_FALSE(sha256_equal(lower, lower.substr(1)));
  EXPECT_FALSE(sha256_equal(lower, sha256_hex("abd")));
  EXPECT_FALSE(sha256_equal("ab", "ac"));
}

TEST(TimeFormat, Rfc3339AndCompactStamps) {
  using std::chrono::system_clock;
  using namespace std::chrono_literals;
  const struct {
    system_clock::time_point time;
    const char* rfc3339;
    const char* compact;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z", "19700101T000000Z"},
      {system_clock::time_point{1797406690s}, "2026-12-16T07:38:10Z", "20261216T073810Z"},
      // Parts of a second are dropped, never rounded up.
      {system_clock::time_point{1797406690s + 999ms}, "2026-12-16T07:38:10Z", "20261216T073810Z"},
      {system_clock::time_point{951782400s}, "2000-02-29T00:00:00Z", "20000229T000000Z"},
      {system_clock::time_point{-1ms}, "1969-12-31T23:59:59Z", "19691231T235959Z"},
  };
  // The -1ms row needs rounding down: cutting towards zero would give 1970-01-01T00:00:00Z.
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_utc(c.time), c.rfc3339);
    EXPECT_EQ(format_compact_utc(c.time), c.compact);
  }
  EXPECT_TRUE(std::regex_match(utc_now_rfc3339(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_TRUE(std::regex_match(utc_now_compact(), std::regex(R"(\d{8}T\d{6}Z)")));
}
