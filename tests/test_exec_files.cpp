// The file primitives of changes inside an installation: atomic replacement,
// the encoding-keeping text read and write, and target resolution.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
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

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

std::string error_text(const Status& s) { return s ? "<ok>" : s.error().message(); }

TEST(ReplaceFile, CreatesFoldersReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir / "Scripts/Deep/a.lua";
  ASSERT_TRUE(replace_file_atomically(target, "first"));
  EXPECT_EQ(read_file(target), "first");
  ASSERT_TRUE(replace_file_atomically(target, ""));
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"a.lua"});
}

TEST(ReplaceFile, KeepsTheModeOfTheFileItReplaces) {
  TempDir dir;
  const fs::path tool = dir / "tool.sh";
  write_file(tool, "old");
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
  EXPECT_TRUE(error_text(replace_file_atomically(dir / "blocker/sub/x.ini", "x"))
                  .starts_with("io " + (dir / "blocker/sub").string() + ": "));

  // A name that fits but leaves no room for the temporary suffix: the write fails.
  const fs::path long_name = dir / std::string(250, 'n');
  write_file(long_name, "old");
  const Status too_long = replace_file_atomically(long_name, "new");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(too_long.error().message().starts_with("io " + long_name.string() + ".orvn-tmp-"))
      << too_long.error().message();
  EXPECT_EQ(read_file(long_name), "old");

  // A folder at the target: the rename fails and the temporary file goes.
  fs::create_directories(dir / "Busy/inner");
  EXPECT_EQ(error_text(replace_file_atomically(dir / "Busy", "x")),
            "io " + (dir / "Busy").string() + ": Is a directory (os error 21)");
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"Busy", "blocker", long_name.filename().string()}));
}

TEST(ReplaceFile, ConcurrentWritersNeverShareATemporaryFile) {
  TempDir dir;
  const fs::path target = dir / "journal.json";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string body(4096, static_cast<char>('a' + t));
      for (int i = 0; i < 40; ++i) {
        if (!replace_file_atomically(target, body)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string content = read_file(target);
  ASSERT_EQ(content.size(), 4096u);
  EXPECT_EQ(content, std::string(4096, content[0])) << "one writer's bytes, whole";
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"journal.json"});
}

TEST(TextFile, ReadsUtf8AsItIsAndOtherBytesAsLatin1) {
  TempDir dir;
  struct Case {
    std::string bytes;
    std::string text;
    bool single_byte;
  };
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
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  TempDir dir;
  write_file(dir / "reaper.ini", all);
  auto read = read_text_file(dir / "reaper.ini");
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->single_byte);
  EXPECT_EQ(encode_text_file(read->text, true), all);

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
  EXPECT_GE(checked, 5);
}

TEST(FileBytes, MissingFileIsAnError) {
  TempDir dir;
  write_file(dir / "a.bin", std::string("\0\1\2", 3));
  EXPECT_EQ(read_file_bytes(dir / "a.bin"), std::string("\0\1\2", 3));
  auto missing = read_file_bytes(dir / "b.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "io " + (dir / "b.bin").string() + ": No such file or directory (os error 2)");
}

TEST(TargetPath, UnsafeTargetsAreRefusedByTheirTextAsGiven) {
  TempDir dir;
  const Install install{"standard", "REAPER",     InstallKind::Standard,
                        Platform{}, std::nullopt, dir.path()};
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
  fs::create_symlink(dir / "elsewhere/x", resource / "Effects/linked.jsfx");
  const Install install{"p-1", "P", InstallKind::Portable, Platform{}, std::nullopt, resource};

  for (const std::string target : {"Scripts/a.lua", "Scripts/Sub/new.lua", "Effects/linked.jsfx"}) {
    auto r = check_no_link_in_path(install, target);
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().message(), "target path crosses a link/junction: " + target);
  }
  EXPECT_EQ(check_no_link_in_path(install, "Effects/./new/a.jsfx"),
            resource / "Effects/new/a.jsfx");
  EXPECT_EQ(check_no_link_in_path(install, "Effects/Set timecode (hh:mm:ss.sss).jsfx"),
            resource / "Effects/Set timecode (hh:mm:ss.sss).jsfx");

  // A link above the resource folder is the user's own layout, not a package's doing.
  fs::create_directory_symlink(resource, dir / "via-link");
  const Install linked{"p-2",      "P",          InstallKind::Portable,
                       Platform{}, std::nullopt, dir / "via-link"};
  EXPECT_EQ(check_no_link_in_path(linked, "Effects/a.jsfx"), dir / "via-link/Effects/a.jsfx");
}

}  // namespace
}  // namespace orvn
