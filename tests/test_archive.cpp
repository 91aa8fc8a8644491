// Extraction of downloaded archives: kinds, hostile entry names and kinds,
// the unpack budget, and the errors of damaged archives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "exec/archive.hpp"
#include "support/archive_fixtures.hpp"
#include "support/testutil.hpp"

namespace orvn {
namespace {

namespace fs = std::filesystem;
using test::make_tar_xz;
using test::make_zip;
using test::read_file;
using test::TarItem;
using test::TempDir;
using test::write_file;

// Turns success into "<ok>", so that one EXPECT_EQ covers both outcomes and a failure prints the
// actual error message.
std::string error_text(const Status& s) { return s ? "<ok>" : s.error().message(); }

// Every path below `root`, "/"-separated, links shown as "name -> target".
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> out;
  // The iterator does not follow links to folders by default, so a link is listed once and what it
  // points to is not walked through it.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = e.path().lexically_relative(root).generic_string();
    // Links are tested first because is_directory follows them: a link to a folder would otherwise
    // be listed as a folder.
    if (e.is_symlink()) rel += " -> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory()) rel += "/";
    out.push_back(rel);
  }
  // The iterator gives no fixed order. Sorting is by byte, so capitals come first: "top/REAPER/"
  // stands before "top/copy".
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Archive, KindFollowsTheEndingInAnyLetterCase) {
  EXPECT_EQ(archive_kind("/s/a.ZIP"), ArchiveKind::Zip);
  EXPECT_EQ(archive_kind("/s/Theme.ReaperThemeZip"), ArchiveKind::Zip);
  EXPECT_EQ(archive_kind("/s/reaper729_linux_x86_64.TAR.XZ"), ArchiveKind::TarXz);
  // "/s/xz" shows that the letters alone are not enough; the ending with its dots is needed.
  for (const char* name : {"/S/A.tar.gz", "/s/a.tgz", "/s/b.7z", "/s/xz"}) {
    const auto kind = archive_kind(name);
    ASSERT_FALSE(kind) << name;
    // The message holds the path in lower case, which is why "/S/A.tar.gz" is expected back as
    // "/s/a.tar.gz". The other names have no capitals and return unchanged.
    EXPECT_EQ(kind.error().message(),
              "unsupported: archive type: " + std::string(name == std::string("/S/A.tar.gz")
                                                              ? "/s/a.tar.gz"
                                                              : name));
  }
  TempDir dir;
  // No such file exists, yet the error is about the type: the ending is judged before the archive
  // is opened.
  EXPECT_EQ(error_text(extract_archive(dir / "pkg.tar.gz", dir / "out")),
            "unsupported: archive type: " + (dir / "pkg.tar.gz").string());
}

TEST(Archive, ZipEnclosedNames) {
  // A backslash counts as a separator, and "." and empty parts are dropped, so "./a//b" becomes
  // "a/b". Any ".." gives no path, even in "a/../x", which would stay inside. The name with the
  // NUL needs its length of 3, or it would shrink to a plain "a".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a/b.lua", "a/b.lua"},   {"a\\b", "a/b"},       {"a/./b.lua", "a/b.lua"},
      {"./a//b", "a/b"},        {"d/", "d"},           {"../x", std::nullopt},
      {"a/../x", std::nullopt}, {"/x", std::nullopt},  {"\\x", std::nullopt},
      {"..\\x", std::nullopt},  {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& [stored, text] : cases) EXPECT_EQ(zip_entry_path_text(stored), text) << stored;
}

TEST(Archive, ZipLandsEntriesAndFoldersInsideTheFolder) {
  TempDir dir;
  // No entry names the folder "a/" itself, so it must be made on the way to its files. "empty/"
  // holds nothing and must still appear, because its name ends in a slash.
  make_zip(dir / "p.zip", {{"a\\b", "1"}, {"a/./c.lua", "2"}, {"empty/", ""}, {"top.txt", "3"}});
  ASSERT_EQ(error_text(extract_archive(dir / "p.zip", dir / "out")), "<ok>");
  EXPECT_EQ(listing(dir / "out"),
            (std::vector<std::string>{"a/", "a/b", "a/c.lua", "empty/", "top.txt"}));
  EXPECT_EQ(read_file(dir / "out/a/b"), "1");
}

TEST(Archive, HostileZipEntriesAreRefusedAndNothingLandsOutside) {
  // Device names such as "con.txt" and "NUL" and the drive prefix "C:" have a special meaning on
  // Windows only, but are refused on every platform. The text shows the name as stored,
  // backslashes included.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../x", "unsafe zip entry: ../x"},   {"/x", "unsafe zip entry: /x"},
      {"\\x", "unsafe zip entry: \\x"},     {"C:x", "unsafe zip entry: C:x"},
      {"con.txt", "unsafe zip entry: con.txt"}, {"a/NUL", "unsafe zip entry: a/NUL"},
      {"a/../../x", "unsafe zip entry: a/../../x"}, {"..\\x", "unsafe zip entry: ..\\x"},
  };
  for (const auto& [name, text] : cases) {
    TempDir dir;
    // The good entry comes first and stays on disk after the refusal: names are checked as their
    // turn comes, and what was already unpacked is not rolled back.
    make_zip(dir / "p.zip", {{"first.txt", "ok"}, {name, "bad"}});
    // The target lies two levels down, so that an entry climbing one level, such as "../x", would
    // land in "deep/" and show in the listing of the whole temporary folder.
    EXPECT_EQ(error_text(extract_zip(dir / "p.zip", dir / "deep/out", kUnpackLimit)), text);
    EXPECT_EQ(listing(dir.path()),
              (std::vector<std::string>{"deep/", "deep/out/", "deep/out/first.txt", "p.zip"}))
        << name;
  }
}

TEST(Archive, ZipNameWithANulByteNeverNamesAShorterPath) {
  TempDir dir;
  // The X is a placeholder that is overwritten with a NUL below. Its length is the same, so the
  // sizes and offsets in the archive stay valid.
  make_zip(dir / "p.zip", {{"x.luaXevil", "bad"}});
  std::string bytes = read_file(dir / "p.zip");
  // A zip stores each name twice, in the local header and in the central directory, and both must
  // be changed. The search may resume at the same place, as a patched name no longer matches; the
  // X is at offset 5, after "x.lua".
  for (auto at = bytes.find("x.luaX"); at != std::string::npos; at = bytes.find("x.luaX", at)) {
    bytes[at + 5] = '\0';
  }
  write_file(dir / "p.zip", bytes);
  const auto done = extract_zip(dir / "p.zip", dir / "out", kUnpackLimit);
  // libzip shows the byte as a space, so the name is whole and harmless.
  ASSERT_EQ(error_text(done), "<ok>");
  EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{"x.lua evil"});
}

TEST(Archive, ZipDeclaredSizesAreSummedBeforeAnyWrite) {
  TempDir dir;
  make_zip(dir / "p.zip", {{"a", std::string(60, 'a')}, {"b", std::string(40, 'b')}});
  // The sizes add up to 60 + 40 = 100, so a limit of 100 just fits and 99 is one too few.
  EXPECT_EQ(error_text(extract_zip(dir / "p.zip", dir / "exact", 100)), "<ok>");
  EXPECT_EQ(read_file(dir / "exact/b"), std::string(40, 'b'));
  // Made beforehand because is_empty throws for a path that does not exist.
  fs::create_directories(dir / "over");
  EXPECT_EQ(error_text(extract_zip(dir / "p.zip", dir / "over", 99)),
            "unsupported: archive too large");
  // Entry "a", with its 60 bytes, would fit into 99 by itself. An empty folder therefore proves
  // that the sum was taken before the first write.
  EXPECT_TRUE(fs::is_empty(dir / "over"));
}

TEST(Archive, ZipHeaderThatUnderstatesItsDataIsStoppedAtTheBudget) {
  TempDir dir;
  // The declared sizes will be 60 + 10 = 70, which passes a limit of 100, while the real data is
  // 160 bytes. Only counting the bytes during unpacking can stop "b".
  make_zip(dir / "p.zip", {{"a", std::string(60, 'a')}, {"b", std::string(100, 'b')}});
  std::string bytes = read_file(dir / "p.zip");
  // Both headers of "b" (the second of each kind) now declare 10 bytes.
  const auto second = [&](std::uint32_t sig, std::size_t offset) {
    // The signature is spelled out from its lowest byte up, since zip stores numbers in
    // little-endian order.
    const std::string s{static_cast<char>(sig & 0xff), static_cast<char>((sig >> 8) & 0xff),
                        static_cast<char>((sig >> 16) & 0xff), static_cast<char>(sig >> 24)};
    // The inner search finds the first header; adding 4 steps over its signature, so the outer one
    // finds the header of "b".
    const auto at = bytes.find(s, bytes.find(s) + 4);
    // Writing the lowest byte is enough: the size was 100, so its three upper bytes are already
    // zero.
    bytes[at + offset] = 10;
  };
  // The uncompressed size is 22 bytes into a local header and 24 into a central one. Both are
  // changed so that the two headers agree.
  second(test::kZipLocal, 22);
  second(test::kZipCentral, 24);
  write_file(dir / "p.zip", bytes);
  EXPECT_EQ(error_text(extract_zip(dir / "p.zip", dir / "out", 100)),
            "unsupported: archive too large");
  // The file of "b" must be gone as well, not left behind half written.
  EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{"a"});
}

TEST(Archive, ZipDamageIsAParseOrAnIoErrorNamingTheDestination) {
  TempDir dir;
  write_file(dir / "junk.zip", "this is no zip");
  EXPECT_EQ(error_text(extract_zip(dir / "junk.zip", dir / "out", kUnpackLimit)),
            "parse zip: Not a zip archive");
  // A missing archive is an io error with the system's text, unlike junk content, which is a parse
  // error.
  EXPECT_EQ(error_text(extract_zip(dir / "none.zip", dir / "out", kUnpackLimit)),
            "io " + (dir / "none.zip").string() + ": No such file or directory (os error 2)");

  make_zip(dir / "crc.zip", {{"sub/data.bin", std::string(1000, 'z')}});
  std::string bytes = read_file(dir / "crc.zip");
  // The checksum is 14 bytes into the local header and 16 into the central one. With the same
  // wrong value in both, the headers agree and the damage shows only when the data is read.
  test::patch_zip_u32(bytes, test::kZipLocal, 14, 0x12345678);
  test::patch_zip_u32(bytes, test::kZipCentral, 16, 0x12345678);
  write_file(dir / "crc.zip", bytes);
  // The path in the message is the file being written, not the archive, and the listing must not
  // keep that file.
  EXPECT_EQ(error_text(extract_zip(dir / "crc.zip", dir / "out", kUnpackLimit)),
            "io " + (dir / "out/sub/data.bin").string() + ": CRC error");
  EXPECT_FALSE(fs::exists(dir / "out/sub/data.bin"));
}

TEST(Archive, TarXzUnpacksFilesFoldersModesAndInsideLinks) {
  TempDir dir;
  // "top/REAPER/reaper" comes before its folder's own entry, so parents must be made on demand.
  // The symbolic link's target is relative to the link's folder, the hard link's to the root of
  // the archive. The character device and the fifo are skipped without an error, as the listing
  // below shows.
  make_tar_xz(dir / "r.tar.xz",
              {{"./", "", AE_IFDIR, 0755},
               {"top/", "", AE_IFDIR, 0755},
               {"top/REAPER/reaper", "ELF", AE_IFREG, 0755},
               {"top/./REAPER/libSwell.so", "lib", AE_IFREG, 0644},
               {"top/REAPER/Plugins/", "", AE_IFDIR, 0755},
               {"top/latest", "", AE_IFLNK, 0777, "REAPER/reaper"},
               {"top/copy", "", AE_IFREG, 0644, {}, "top/REAPER/reaper"},
               {"top/dev", "", AE_IFCHR, 0644},
               {"top/fifo", "", AE_IFIFO, 0644}});
  // umask can be read only by setting it, so the old value is put back at once.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  ASSERT_EQ(error_text(extract_archive(dir / "r.tar.xz", dir / "out")), "<ok>");
  EXPECT_EQ(listing(dir / "out"),
            (std::vector<std::string>{"top/", "top/REAPER/", "top/REAPER/Plugins/",
                                      "top/REAPER/libSwell.so", "top/REAPER/reaper", "top/copy",
                                      "top/latest -> REAPER/reaper"}));
  EXPECT_EQ(read_file(dir / "out/top/copy"), "ELF");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "out/top/REAPER/reaper").c_str(), &info), 0);
  // The stored mode is narrowed by the process's umask: 0755 stays as it is under 022 and becomes
  // 0700 under 077.
  EXPECT_EQ(info.st_mode & 0777, 0755u & ~mask);
}

TEST(Archive, SparseTarEntriesKeepTheirHoles) {
  TempDir dir;
  fs::create_directories(dir / "src");
  {
    // Seeking 1 MiB ahead leaves a hole before "middle", and the resize to 5 MiB adds another
    // after it. The inner block closes the stream first, so that the text is on disk before the
    // size changes.
    std::ofstream f(dir / "src/sparse.bin", std::ios::binary);
    f.seekp(1 << 20);
    f << "middle";
  }
  fs::resize_file(dir / "src/sparse.bin", 5 << 20);
  const std::string command = "tar --sparse -cJf '" + (dir / "s.tar.xz").string() + "' -C '" +
                              (dir / "src").string() + "' sparse.bin 2>/dev/null";
  // Any failure of the command skips the test, as there is then no sparse archive to unpack.
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "GNU tar is not available";
  ASSERT_EQ(error_text(extract_archive(dir / "s.tar.xz", dir / "out")), "<ok>");
  // Holes read as zeros, so data put at a wrong offset or a lost tail would make the contents
  // differ.
  EXPECT_EQ(read_file(dir / "out/sparse.bin"), read_file(dir / "src/sparse.bin"));
}

TEST(Archive, HostileTarEntriesAreRefusedAndNothingLandsOutside) {
  struct Case {
    std::vector<TarItem> items;
    std::string text;
  };
  // Unlike in a zip, a backslash is refused here even within a name. The link "hop" points inside
  // and is accepted itself; it is the entry written through it that is refused. Hard links must
  // not name an absolute or climbing target either.
  const std::vector<Case> cases = {
      {{{"../x", "bad"}}, "unsafe tar entry: ../x"},
      {{{"/x", "bad"}}, "unsafe tar entry: /x"},
      {{{"\\x", "bad"}}, "unsafe tar entry: \\x"},
      {{{"a\\b", "bad"}}, "unsafe tar entry: a\\b"},
      {{{"C:x", "bad"}}, "unsafe tar entry: C:x"},
      {{{"d/con.txt", "bad"}}, "unsafe tar entry: d/con.txt"},
      {{{"NUL", "bad"}}, "unsafe tar entry: NUL"},
      {{{"up", "", AE_IFLNK, 0777, "../.."}}, "unsafe tar entry: up"},
      {{{"abs", "", AE_IFLNK, 0777, "/etc"}}, "unsafe tar entry: abs"},
      // Lexically inside, but through the first link it climbs out.
      {{{"y", "", AE_IFLNK, 0777, "."}, {"x", "", AE_IFLNK, 0777, "y/.."}},
       "unsafe tar entry: x"},
      {{{"in", "", AE_IFDIR}, {"in/sub", "", AE_IFDIR}, {"hop", "", AE_IFLNK, 0777, "in/sub"},
        {"hop/x", "written through a link"}},
       "unsafe tar entry: hop/x"},
      {{{"pw", "", AE_IFREG, 0644, {}, "/etc/passwd"}}, "unsafe tar entry: pw"},
      {{{"pw", "", AE_IFREG, 0644, {}, "../../etc/passwd"}}, "unsafe tar entry: pw"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    make_tar_xz(dir / "h.tar.xz", c.items);
    // The target is one level below "stage", so an entry that climbs one step would appear beside
    // "out" and fail the check of the paths.
    fs::create_directories(dir / "stage/out");
    EXPECT_EQ(error_text(extract_tar_xz(dir / "h.tar.xz", dir / "stage/out", kUnpackLimit)),
              c.text);
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      const auto rel = e.path().lexically_relative(dir.path()).generic_string();
      EXPECT_TRUE(rel == "h.tar.xz" || rel == "stage" || rel.starts_with("stage/out")) << rel;
    }
  }
}

TEST(Archive, TarStreamBudgetAllowsExactlyTheLimit) {
  TempDir dir;
  const std::uint64_t tar_size =
      make_tar_xz(dir / "t.tar.xz", {{"a", std::string(5000, 'a')}, {"b", "bb"}});
  // The budget counts the whole unpacked tar stream with its headers and padding, not just the
  // 5002 bytes of the two files. Exactly that size passes, and one byte less is refused.
  EXPECT_EQ(error_text(extract_tar_xz(dir / "t.tar.xz", dir / "exact", tar_size)), "<ok>");
  EXPECT_EQ(read_file(dir / "exact/b"), "bb");
  EXPECT_EQ(error_text(extract_tar_xz(dir / "t.tar.xz", dir / "short", tar_size - 1)),
            "unsupported: archive too large");
  // One byte more after the tar data is one byte more of the stream.
  const std::uint64_t same = make_tar_xz(dir / "plus.tar.xz", {{"a", std::string(5000, 'a')},
                                                               {"b", "bb"}},
                                         "x");
  // The returned size leaves out the extra byte, so the same limit that was enough above is now
  // one too small.
  ASSERT_EQ(same, tar_size);
  EXPECT_EQ(error_text(extract_tar_xz(dir / "plus.tar.xz", dir / "plus", tar_size)),
            "unsupported: archive too large");
  // With room for it, the byte after the tar data is counted but does no harm.
  EXPECT_EQ(error_text(extract_tar_xz(dir / "plus.tar.xz", dir / "roomy", tar_size + 1)), "<ok>");
}

TEST(Archive, TarXzDamageIsAnIoErrorNamingTheArchive) {
  TempDir dir;
  make_tar_xz(dir / "t.tar.xz", {{"a", std::string(100000, 'a')}});
  std::string bytes = read_file(dir / "t.tar.xz");
  // XOR with a value other than zero is certain to change the byte, whatever the compressor put
  // there.
  bytes[bytes.size() / 2] ^= 0x55;
  write_file(dir / "bad.tar.xz", bytes);
  const auto bad = extract_tar_xz(dir / "bad.tar.xz", dir / "out", kUnpackLimit);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Io);
  // Only the start of the message is compared, since the rest depends on what the decoder runs
  // into; rfind with position 0 matches at the beginning alone.
  EXPECT_EQ(bad.error().message().rfind("io " + (dir / "bad.tar.xz").string() + ": ", 0), 0u)
      << bad.error().message();

  write_file(dir / "plain.tar.xz", "not xz at all");
  const auto plain = extract_tar_xz(dir / "plain.tar.xz", dir / "out", kUnpackLimit);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind(), ErrorKind::Io);
}

TEST(Archive, XzHeaderAskingForGigabytesIsRefusedWithoutTheAllocation) {
  TempDir dir;
  make_tar_xz(dir / "t.tar.xz", {{"a", "data"}});
  std::string bytes = read_file(dir / "t.tar.xz");
  // The block header after the 12-byte stream header: size, flags, filter
  // id 0x21, property size 1, dictionary byte; its CRC32 closes it.
  const std::size_t header = 12;
  // The first byte of a block header holds its size in units of four bytes, less one: a value of 2
  // means (2 + 1) * 4 = 12 bytes, the CRC32 included.
  const std::size_t size = (static_cast<unsigned char>(bytes[header]) + 1) * 4;
  // Makes sure that the header has the layout described above before a byte at a fixed offset is
  // overwritten.
  ASSERT_EQ(bytes[header + 2], 0x21);
  bytes[header + 4] = 40;  // a 4 GiB dictionary
  // The checksum covers the header without its own last four bytes. It has to be computed again,
  // or the decoder would reject the header as damaged and never get to the dictionary size.
  const std::uint32_t crc = lzma_crc32(
      reinterpret_cast<const std::uint8_t*>(bytes.data() + header), size - 4, 0);
  // Written lowest byte first, the order in which the format stores the checksum.
  for (int i = 0; i < 4; ++i) bytes[header + size - 4 + i] = static_cast<char>(crc >> (8 * i));
  write_file(dir / "big.tar.xz", bytes);
  EXPECT_EQ(error_text(extract_tar_xz(dir / "big.tar.xz", dir / "out", kUnpackLimit)),
            "io " + (dir / "big.tar.xz").string() +
                ": xz stream needs more than 256 MiB of memory to decode");
}

}  // namespace
}  // namespace orvn
