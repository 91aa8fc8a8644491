// The real 1 GiB unpack limit, once per format. Labelled slow.
#include <gtest/gtest.h>

#include "exec/archive.hpp"
#include "support/archive_fixtures.hpp"
#include "support/testutil.hpp"

namespace orvn {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Gives success a text of its own, so one string comparison covers both outcomes and a mismatch
// prints the actual error.
std::string error_text(const Status& s) { return s ? "<ok>" : s.error().message(); }

TEST(ArchiveSlow, TarXzStreamOfExactlyOneGibPassesAndOneByteMoreIsRefused) {
  TempDir dir;
  // Header and end marker take three 512-byte blocks.
  const std::uint64_t data = kUnpackLimit - 3 * 512;
  for (const std::string extra : {"", "x"}) {
    test::TarXzWriter writer(dir / "big.tar.xz", extra);
    writer.add_zeros("zeros.bin", data);
    // Data is 1,073,740,288 bytes, a multiple of 512 needing no padding; with 1,536 more it makes
    // 1,073,741,824. The same count is expected in both rounds, so it leaves out the extra byte.
    ASSERT_EQ(writer.finish(), kUnpackLimit);
    const auto done = extract_archive(dir / "big.tar.xz", dir / "out");
    if (extra.empty()) {
      ASSERT_EQ(error_text(done), "<ok>");
      EXPECT_EQ(fs::file_size(dir / "out/zeros.bin"), data);
    } else {
      EXPECT_EQ(error_text(done), "unsupported: archive too large");
    }
    fs::remove_all(dir / "out");
  }
}

TEST(ArchiveSlow, ZipDeclaringExactlyOneGibPassesAndOneByteMoreIsRefusedBeforeAnyWrite) {
  TempDir dir;
  // Four quarters of 268,435,456 bytes meet the limit exactly; the second round's last entry takes
  // the sum one byte over.
  const std::string quarter(kUnpackLimit / 4, '\0');
  for (const std::uint64_t last : {kUnpackLimit / 4, kUnpackLimit / 4 + 1}) {
    std::string tail(last, '\0');
    test::make_zip(dir / "big.zip",
                   {{"a", quarter}, {"b", quarter}, {"c", quarter}, {"d", std::move(tail)}});
    // Made beforehand because is_empty throws on a missing path, and the refused round may create
    // nothing.
    fs::create_directories(dir / "out");
    const auto done = extract_archive(dir / "big.zip", dir / "out");
    if (last == kUnpackLimit / 4) {
      ASSERT_EQ(error_text(done), "<ok>");
      EXPECT_EQ(fs::file_size(dir / "out/d"), last);
    } else {
      EXPECT_EQ(error_text(done), "unsupported: archive too large");
      // Even the first three entries, which fit on their own, must not have been written.
      EXPECT_TRUE(fs::is_empty(dir / "out"));
    }
    fs::remove_all(dir / "out");
  }
}

}  // namespace
}  // namespace orvn
