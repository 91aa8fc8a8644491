// The file primitives of changes inside an installation: atomic replacement,
// the encoding-keeping text read and write, and target resolution.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <set>
#include <thread>

#include "exec/files.hpp"
#include "manager/durable_write.hpp"
#include "manager/paths.hpp"
#include "support/testutil.hpp"

namespace orvn {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Lists the direct entries of a folder, so comparing the whole set also reveals a temporary file
// left beside the target.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// Success becomes "<ok>", so a call that should have failed shows up as a readable mismatch
// instead of an access to an error that is not there.
std::string error_text(const Status& s) { return s ? "<ok>" : s.error().message(); }

TEST(ReplaceFile, CreatesFoldersReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir / "Scripts/Deep/a.lua";
  ASSERT_TRUE(replace_file_atomically(target, "first"));
  EXPECT_EQ(read_file(target), "first");
  // Empty content is a real replacement: it must neither be skipped nor leave the earlier bytes
  // behind.
  ASSERT_TRUE(replace_file_atomically(target, ""));
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"a.lua"});
}

TEST(ReplaceFile, KeepsTheModeOfTheFileItReplaces) {
  TempDir dir;
  const fs::path tool = dir / "tool.sh";
  write_file(tool, "old");
  // 0750 has execute bits that a newly created data file would not normally get, so the mode can
  // only match if it was carried over from the old file.
  fs::permissions(tool, fs::perms(0750));
  ASSERT_TRUE(replace_file_atomically(tool, "new"));
  EXPECT_EQ(fs::status(tool).permissions() & fs::perms::all, fs::perms(0750));
}

TEST(ReplaceFile, ReplacesALinkInsteadOfWritingThroughIt) {
  TempDir dir;
  write_file(dir / "outside.txt", "keep");
  fs::create_symlink(dir / "outside.txt", dir / "state.json");
  ASSERT_TRUE(replace_file_atomically(dir / "state.json", "new"));
  EXPECT_EQ(read_file(dir / "outside.txt"), "keep");
  EXPECT_FALSE(fs::is_symlink(dir / "state.json"));
  EXPECT_EQ(read_file(dir / "state.json"), "new");
}

TEST(ReplaceFile, EachFailureNamesItsPathAndKeepsTheTarget) {
  TempDir dir;
  write_file(dir / "blocker", "a file where a folder should be");
  // The path reported is the folder that could not be made, "blocker/sub", not the file that was
  // to go into it.
  EXPECT_TRUE(error_text(replace_file_atomically(dir / "blocker/sub/x.ini", "x"))
                  .starts_with("io " + (dir / "blocker/sub").string() + ": "));

  // A folder at the target: the rename fails and the temporary file goes.
  fs::create_directories(dir / "Busy/inner");
  // The message names the target the caller passed, not the temporary file whose rename failed.
  EXPECT_EQ(error_text(replace_file_atomically(dir / "Busy", "x")),
            "io " + (dir / "Busy").string() + ": Is a directory (os error 21)");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"Busy", "blocker"}));
}

TEST(ReplaceFile, ATargetWithTheLongestNameAllowedIsReplaced) {
  TempDir dir;
  // 255 bytes is the usual limit for one file name on Linux, so a temporary name made by adding a
  // suffix to the target's name would be too long to create.
  const std::string name(255, 'n');
  write_file(dir / name, "old");
  ASSERT_TRUE(replace_file_atomically(dir / name, "new"));
  EXPECT_EQ(read_file(dir / name), "new");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{name});
}

// One writer of `target` among others: it replaces the file again and again
// and reads it back each time. Answers how often a write failed or the file
// read back was not one writer's bytes, whole.
int write_and_read_back(const fs::path& target, const FileWrite& how, char fill) {
  // Each writer fills its body with a single letter, so a mixture of two writers' bytes can be
  // recognised by a change of letter.
  const std::string body(4096, fill);
  int faults = 0;
  for (int i = 0; i < 200; ++i) {
    if (!replace_file_atomically(target, body, how)) ++faults;
    const std::string seen = read_file(target);
    // The letter read may be another writer's, since that one may have replaced the file in
    // between. Only a wrong length or mixed letters count as a fault. The length is compared
    // first, so seen[0] is not read from an empty string.
    if (seen.size() != body.size() || seen != std::string(seen.size(), seen[0])) ++faults;
  }
  return faults;
}

TEST(ReplaceFile, ConcurrentWritersNeverShareATemporaryFile) {
  const std::pair<const char*, FileWrite> kinds[] = {
      {"a run's", FileWrite{}}, {"a store's", kStoreFileWrite}, {"the cache's", kCacheFileWrite}};
  constexpr int kEach = 4;
  for (const auto& [kind, how] : kinds) {
    SCOPED_TRACE(kind);
    TempDir dir;
    const fs::path target = dir / "journal.json";
    // The pipe is the starting signal for the processes: a child's read blocks until the last
    // write end is closed and then returns at end of file.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    // Processes, forked while this one has a single thread, then threads; all
    // start at once.
    std::vector<pid_t> children;
    for (int p = 0; p < kEach; ++p) {
      const pid_t child = ::fork();
      // The child closes its inherited write end first, or its own read would wait forever. It
      // leaves by _exit so that it does not run the parent's test code or exit handlers. Its
      // faults are capped at 100 because an exit status keeps only eight bits: 256 faults would
      // otherwise read as 0.
      if (child == 0) {
        ::close(start[1]);
        char go = 0;
        (void)!::read(start[0], &go, 1);
        ::_exit(std::min(write_and_read_back(target, how, static_cast<char>('A' + p)), 100));
      }
      children.push_back(child);
    }
    ::close(start[0]);
    std::atomic<int> faults{0};
    // One place for each thread and one for the main thread, which arrives only after closing the
    // last write end, so threads and processes are released together.
    std::latch go(kEach + 1);
    {
      // Leaving this block joins the threads, so their faults are all added before the total is
      // checked.
      std::vector<std::jthread> threads;
      for (int t = 0; t < kEach; ++t) {
        threads.emplace_back([&, t] {
          go.arrive_and_wait();
          faults += write_and_read_back(target, how, static_cast<char>('a' + t));
        });
      }
      ::close(start[1]);
      go.arrive_and_wait();
    }
    for (const pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // A child ended by a signal has no exit status to read; it counts as 1000 faults so that a
      // crash cannot pass as success.
      faults += WIFEXITED(status) ? WEXITSTATUS(status) : 1000;
    }
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"journal.json"});
  }
}

TEST(TextFile, ReadsUtf8AsItIsAndOtherBytesAsLatin1) {
  TempDir dir;
  struct Case {
    std::string bytes;
    std::string text;
    bool single_byte;
  };
  // One invalid byte switches the whole file to Latin-1: in the last row C3 A9 alone would be a
  // valid é, but the FF after it makes all three bytes separate characters. A byte order mark
  // stays in the text, so writing the file back restores it.
  const Case cases[] = {
      {"", "", false},
      {"key=caf\xc3\xa9\r\n", "key=caf\u00e9\r\n", false},
      {"\xef\xbb\xbf[a]\n", "\xef\xbb\xbf[a]\n", false},
      {"SCR 4 0 \"caf\xe9\"\n", "SCR 4 0 \"caf\u00e9\"\n", true},
      {"\xc3\xa9\xff", "\u00c3\u00a9\u00ff", true},
  };
  for (const Case& c : cases) {
    write_file(dir / "reaper-kb.ini", c.bytes);
    auto read = read_text_file(dir / "reaper-kb.ini");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->text, c.text);
    EXPECT_EQ(read->single_byte, c.single_byte) << c.text;
    EXPECT_EQ(encode_text_file(read->text, read->single_byte), c.bytes);
  }
  // A missing file reads as empty UTF-8 text, whereas a path that exists but cannot be read as a
  // file, like the folder below, is an error.
  auto missing = read_text_file(dir / "reaper-menu.ini");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->text, "");
  EXPECT_FALSE(missing->single_byte);

  auto folder = read_text_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(),
            "io " + dir.path().string() + ": Is a directory (os error 21)");
}

TEST(TextFile, EverySingleByteComesBackAndNewCharactersStayUtf8) {
  std::string all;
  // The counter is an int because a byte-sized one would wrap before reaching 256. The bytes from
  // 0x80 up are not valid UTF-8 in this order, which forces the single-byte reading.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  TempDir dir;
  write_file(dir / "reaper.ini", all);
  auto read = read_text_file(dir / "reaper.ini");
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->single_byte);
  EXPECT_EQ(encode_text_file(read->text, true), all);

  // Characters up to U+00FF go back to one byte, so é becomes E9. Those above it have no Latin-1
  // byte and are written as UTF-8: U+0100, the first of them, becomes C4 80.
  EXPECT_EQ(encode_text_file("\u00e9 \u20ac \u0100 \U0001F600", true),
            "\xe9 \xe2\x82\xac \xc4\x80 \xf0\x9f\x98\x80");
  EXPECT_EQ(encode_text_file("\u00e9", false), "\xc3\xa9");
  // Bytes that are no character at all are written as they are.
  EXPECT_EQ(encode_text_file("\xc3 \x80\xc2", true), "\xc3 \x80\xc2");
}

TEST(TextFile, RealConfigurationFilesComeBackByteForByte) {
  ORVN_REQUIRE_REALDATA(real);
  int checked = 0;
  for (const auto& e : fs::recursive_directory_iterator(real)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || (!name.ends_with(".ini") && name != "whatsnew.txt")) continue;
    auto read = read_text_file(e.path());
    ASSERT_TRUE(read) << e.path();
    EXPECT_EQ(encode_text_file(read->text, read->single_byte), read_file(e.path())) << e.path();
    ++checked;
  }
  // Without a minimum, a folder holding no matching files would let the loop pass having compared
  // nothing.
  EXPECT_GE(checked, 5);
}

TEST(FileBytes, MissingFileIsAnError) {
  TempDir dir;
  // The length is given because the data begins with a zero byte, at which a plain literal would
  // end.
  write_file(dir / "a.bin", std::string("\0\1\2", 3));
  EXPECT_EQ(read_file_bytes(dir / "a.bin"), std::string("\0\1\2", 3));
  // Unlike read_text_file, which takes a missing file as empty, the byte reader reports it.
  auto missing = read_file_bytes(dir / "b.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "io " + (dir / "b.bin").string() + ": No such file or directory (os error 2)");
}

TEST(TargetPath, UnsafeTargetsAreRefusedByTheirTextAsGiven) {
  TempDir dir;
  const Install install{"standard", "REAPER",     InstallKind::Standard,
                        Platform{}, std::nullopt, dir.path()};
  // Several of these are legal names on Linux and are refused all the same: backslashes, a drive
  // prefix, and device names in either case, with or without an extension. Empty parts, paths that
  // name no file and control characters are refused too.
  for (const std::string target : {"../x.lua", "Scripts/../../x.lua", "/etc/passwd",
                                   "Scripts\\x.lua", "C:x.lua", "Scripts/CON.lua", "Scripts/lpt1",
                                   "Scripts//x.lua", "Scripts/", "", ".", "./.", "a\x01.lua"}) {
    auto r = check_no_link_in_path(install, target);
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().kind(), ErrorKind::Other);
    EXPECT_EQ(r.error().message(), "unsafe target path: " + target);
  }
  EXPECT_EQ(unsafe_zip_entry_error("../evil.dll").message(), "unsafe zip entry: ../evil.dll");
}

TEST(TargetPath, LinksBelowTheResourceFolderAreRefused) {
  TempDir dir;
  const fs::path resource = dir / "res";
  fs::create_directories(resource / "Effects");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", resource / "Scripts");
  // The link dangles, as elsewhere/x is not created. A check that followed links would find
  // nothing there and take the path for a new file.
  fs::create_symlink(dir / "elsewhere/x", resource / "Effects/linked.jsfx");
  const Install install{"p-1", "P", InstallKind::Portable, Platform{}, std::nullopt, resource};

  // The file need not exist: for "Scripts/Sub/new.lua" the link at "Scripts" is enough to refuse,
  // though nothing exists below it.
  for (const std::string target : {"Scripts/a.lua", "Scripts/Sub/new.lua", "Effects/linked.jsfx"}) {
    auto r = check_no_link_in_path(install, target);
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().message(), "target path crosses a link/junction: " + target);
  }
  // A "." part is dropped from the returned path, and folders that do not exist yet are accepted.
  EXPECT_EQ(check_no_link_in_path(install, "Effects/./new/a.jsfx"),
            resource / "Effects/new/a.jsfx");
  // A colon inside a longer name is allowed; the refused "C:x.lua" has it right after a single
  // leading letter.
  EXPECT_EQ(check_no_link_in_path(install, "Effects/Set timecode (hh:mm:ss.sss).jsfx"),
            resource / "Effects/Set timecode (hh:mm:ss.sss).jsfx");

  // A link above the resource folder is the user's own layout, not a package's doing.
  fs::create_directory_symlink(resource, dir / "via-link");
  const Install linked{"p-2",      "P",          InstallKind::Portable,
                       Platform{}, std::nullopt, dir / "via-link"};
  // The path comes back through via-link as the installation gives it, not resolved to the real
  // folder.
  EXPECT_EQ(check_no_link_in_path(linked, "Effects/a.jsfx"), dir / "via-link/Effects/a.jsfx");
}

}  // namespace
}  // namespace orvn
