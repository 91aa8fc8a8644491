#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <set>

#include "manager/durable_write.hpp"
#include "manager/paths.hpp"
#include "support/file_faults.hpp"
#include "support/hostile_files.hpp"
#include "support/testutil.hpp"

namespace fs = std::filesystem;
using namespace orvn;
using orvn::test::HostileEntry;
using orvn::test::kHostileEntries;
using orvn::test::read_file;
using orvn::test::without_hanging;
using orvn::test::TempDir;
using orvn::test::write_file;

using namespace std::string_literals;

TEST(SafeJoin, AcceptedTextsAreAppendedAsWritten) {
  const fs::path base = "/base";
  const std::pair<std::string, fs::path> cases[] = {
      {"Scripts/a/b.lua", "/base/Scripts/a/b.lua"},
      {"./x", "/base/x"},
      {"a/./x", "/base/a/x"},
      {".", "/base"},
      {"COM10", "/base/COM10"},
      {"CONOUT$1", "/base/CONOUT$1"},
      {"LPT", "/base/LPT"},
      {"console.txt", "/base/console.txt"},
      {".con", "/base/.con"},
      {"a..b", "/base/a..b"},
      {"con_x", "/base/con_x"},
      {" x ", "/base/ x "},  // blanks kept
      {"...", "/base/..."},
      {"Effects/\u00e9t\u00e9.jsfx", "/base/Effects/\u00e9t\u00e9.jsfx"},
      // ":" is an ordinary character except as a drive at the very start.
      {"Scripts/Set timecode (hh:mm:ss.sss).lua", "/base/Scripts/Set timecode (hh:mm:ss.sss).lua"},
      {"Scripts/C:x", "/base/Scripts/C:x"},
      {"ab:c/d", "/base/ab:c/d"},
      {":x", "/base/:x"},
      {"1:x", "/base/1:x"},
      {"\u00e9:x", "/base/\u00e9:x"},
  };
  for (const auto& [relative, expected] : cases) {
    EXPECT_EQ(safe_join(base, relative), expected) << "'" << relative << "'";
  }
}

// The exact text, separators included, whatever the base ends in.
TEST(SafeJoin, JoinsTextAsPathAppendDoes) {
  const struct {
    const char* base;
    const char* relative;
    const char* joined;
  } cases[] = {
      {"/base", "a/b", "/base/a/b"},
      {"/base/", "a/b", "/base/a/b"},
      {"/base//", "a", "/base//a"},
      {"/", "a/./b", "/a/b"},
      {"", "a/b", "a/b"},
      {"", "./a", "a"},
      {"rel/dir", "./x", "rel/dir/x"},
      {"/base/.", "x", "/base/./x"},
      {"/base", ".", "/base"},
      {"/base/", ".", "/base/"},
  };
  for (const auto& c : cases) {
    const auto joined = safe_join(c.base, c.relative);
    ASSERT_TRUE(joined) << c.base << " + " << c.relative;
    EXPECT_EQ(joined->native(), c.joined) << c.base << " + " << c.relative;
  }
}

TEST(SafeJoin, RefusesWhatCouldLeaveTheBaseOrNameADevice) {
  const std::string cases[] = {
      "", "/abs", "a\\b", "C:x", "C:/x", "c:", "z:x/y", "Z:..", "a//b", "a/", "./.", "a/../b", "a/ .. /b", "..",
      "con", "Con.txt", "lpt1.log", "COM9", "nul ", "clock$", "conout$", "CONIN$",
      "aux.tar.gz", "prn. . ", "\u2003conout$\u2003.x", "a\tb", "a/b\u0085c", "x\x7f", "nul\0x"s, "a\0/b"s, "x\x1b[1m",
  };
  for (const auto& relative : cases) {
    EXPECT_EQ(safe_join("/base", relative), std::nullopt) << "'" << relative << "'";
  }
  EXPECT_EQ(safe_join(fs::path("/ba\0se"s), "x"), std::nullopt) << "a base holding NUL";
}

class LinkWalk : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path base = dir / "B";
  void SetUp() override {
    fs::create_directories(base / "real/sub");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", base / "link");
  }
};

TEST_F(LinkWalk, FindsLinksBelowTheBase) {
  EXPECT_FALSE(path_crosses_link(base, base));
  EXPECT_FALSE(path_crosses_link(base, dir / "elsewhere/x")) << "outside the base";
  EXPECT_FALSE(path_crosses_link(base, base / "real/sub/new.lua"));
  EXPECT_FALSE(path_crosses_link(base, base / "missing/deeper/file")) << "parts not made yet";
  EXPECT_FALSE(path_crosses_link(base, base / "./real/sub"));
  EXPECT_TRUE(path_crosses_link(base, base / "link/x.lua")) << "a link in the middle";
  EXPECT_TRUE(path_crosses_link(base, base / "link")) << "the full path itself";
  EXPECT_TRUE(path_crosses_link(base, base / "../B/real")) << "a .. after the base";
  EXPECT_TRUE(path_crosses_link(base / "", base / "link/x")) << "a base written with a trailing /";
  EXPECT_TRUE(path_crosses_link(base, fs::path((base / "real").native() + "\0/x"s)));
}

TEST_F(LinkWalk, TheBaseItselfIsNotExamined) {
  fs::create_directory_symlink(base / "real", dir / "base-link");
  EXPECT_FALSE(path_crosses_link(dir / "base-link", dir / "base-link/sub/x"));
}

TEST(CanonicalPlainPath, ResolvesExistingFoldersAndKeepsMissingOnes) {
  TempDir dir;
  fs::create_directories(dir / "a/b");
  fs::create_directory_symlink(dir / "a", dir / "l");
  const fs::path real = fs::canonical(dir / "a/b");
  EXPECT_EQ(canonical_plain_path(dir / "l/./b/../b"), real);
  EXPECT_EQ(canonical_plain_path(dir / "missing/../x"), dir / "missing/../x");
  const fs::path with_nul((dir / "a").native() + "\0/b"s);
  EXPECT_EQ(canonical_plain_path(with_nul), with_nul);
}

namespace {

// A store whose file holds secrets (settings.json).
constexpr FileWrite kSecretStoreWrite{Durability::Synced, FileMode::fixed(0600)};

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace

TEST(AtomicFileWrite, CreatesFoldersAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir / "d/e/installs.json";
  ASSERT_TRUE(replace_file_atomically(target, "{\"a\":1}", kStoreFileWrite));
  EXPECT_EQ(read_file(target), "{\"a\":1}");
  EXPECT_EQ(names_in(dir / "d/e"), std::set<std::string>{"installs.json"});
  EXPECT_EQ(mode_of(target), 0644u);

  // Empty content and bytes that are not text both go through unchanged.
  const std::string binary("\0\xff\n"s);
  ASSERT_TRUE(replace_file_atomically(target, binary, kStoreFileWrite));
  EXPECT_EQ(read_file(target), binary);
  ASSERT_TRUE(replace_file_atomically(target, "", kStoreFileWrite));
  EXPECT_EQ(read_file(target), "");
}

TEST(AtomicFileWrite, KeepsTheModeOfTheReplacedFileUnlessGivenOne) {
  TempDir dir;
  const fs::path target = dir / "settings.json";
  write_file(target, "old");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(replace_file_atomically(target, "new", kStoreFileWrite));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0640u);

  ASSERT_TRUE(replace_file_atomically(target, "secret", kSecretStoreWrite));
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(replace_file_atomically(dir / "fresh.json", "x", kSecretStoreWrite));
  EXPECT_EQ(mode_of(dir / "fresh.json"), 0600u);
}

TEST(AtomicFileWrite, FailuresNameTheirPathAndKeepTheOldTarget) {
  TempDir dir;
  // The parent folder cannot be made: a regular file stands where a folder must go.
  write_file(dir / "blocker", "file");
  auto blocked = replace_file_atomically(dir / "blocker/e/installs.json", "x", kStoreFileWrite);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(blocked.error().message().starts_with("io " + (dir / "blocker/e").string() + ": "))
      << blocked.error().message();

  // The rename fails: the target is a non-empty folder. The temporary goes.
  write_file(dir / "t/notes.json/inside", "");
  auto no_rename = replace_file_atomically(dir / "t/notes.json", "new", kStoreFileWrite);
  ASSERT_FALSE(no_rename);
  EXPECT_TRUE(no_rename.error().message().starts_with("io " + (dir / "t/notes.json").string() + ": "));
  EXPECT_EQ(names_in(dir / "t"), std::set<std::string>{"notes.json"});
  EXPECT_TRUE(fs::exists(dir / "t/notes.json/inside"));
}

TEST(AtomicFileWrite, RefusesPathsHoldingNul) {
  TempDir dir;
  const fs::path target((dir / "a.json").native() + "\0.txt"s);
  auto written = replace_file_atomically(target, "x", kStoreFileWrite);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::Io);
  EXPECT_EQ(written.error().message(),
            "io " + (dir / "a.json").string() + "\\0.txt: the path contains a NUL byte");
  EXPECT_FALSE(fs::exists(dir / "a.json"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_TRUE(path_has_nul("a\0b"s));
  EXPECT_FALSE(path_has_nul("ab"));
}

// --- the whole-file reader ----------------------------------------------------

TEST(WholeFileReader, ReadsEveryByteWhateverTheSizeTheFolderGives) {
  TempDir dir;
  for (const std::size_t size : {0u, 1u, 4095u, 16384u, 16385u, 1'000'003u}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    write_file(dir / "f", bytes);
    EXPECT_EQ(read_file_bytes(dir / "f"), bytes) << size;
  }
  // The kernel's own files tell a size of 0 and hold more.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string cmdline{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(cmdline.empty());
  EXPECT_EQ(read_file_bytes("/proc/self/cmdline"), cmdline);
}

TEST(WholeFileReader, OnlyRegularFilesAreReadAndNothingWaits) {
  for (const HostileEntry& entry : kHostileEntries) {
    TempDir dir;
    const fs::path file = dir / "store.json";
    entry.make(file);
    auto read = without_hanging(entry.name, [&] { return read_file_if_present(file); });
    if (*entry.read_error == '\0') {
      EXPECT_TRUE(read && *read) << entry.name;
      continue;
    }
    ASSERT_FALSE(read) << entry.name;
    EXPECT_EQ(read.error().kind(), ErrorKind::Io);
    EXPECT_EQ(read.error().message(), "io " + file.string() + ": " + entry.read_error);
  }
  TempDir dir;
  auto missing = read_file_if_present(dir / "missing");
  EXPECT_TRUE(missing && !*missing);
  write_file(dir / "limit", "");
  fs::resize_file(dir / "limit", kMaxWholeFileBytes);
  auto at_limit = read_file_bytes(dir / "limit");
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  EXPECT_EQ(at_limit->size(), kMaxWholeFileBytes);
}

// --- failures injected through the file-call seam -----------------------------

namespace {

using test::FileFaults;
using test::InjectedFileFaults;

// Each way the program writes its files, and what tells them apart.
struct WriteKind {
  const char* name;
  FileWrite how;
  int syncs;  // of the file and its folder
};

std::vector<WriteKind> write_kinds() {
  return {
      {"store", kStoreFileWrite, 2},
      {"outside a run", FileWrite{Durability::Synced}, 2},
      {"inside a run", FileWrite{Durability::RenameOnly}, 0},
      {"cache", kCacheFileWrite, 0},
  };
}

}  // namespace

TEST(DurableWrite, EachKindSyncsAndRenamesAsItsDurabilitySays) {
  for (const WriteKind& kind : write_kinds()) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    const fs::path target = dir / "notes.json";
    write_file(target, "old");
    InjectedFileFaults faults({});
    ASSERT_TRUE(replace_file_atomically(target, "new", kind.how));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(faults.log().syncs, kind.syncs);
    // The cache swaps the new file with the old instead of renaming over it.
    const unsigned flags = kind.how.durability == Durability::Unflushed ? RENAME_EXCHANGE : 0;
    EXPECT_EQ(faults.log().rename_flags, std::vector<unsigned>{flags});
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"notes.json"});
  }
}

TEST(DurableWrite, AFailedCreateWriteSyncOrRenameKeepsTheOldFileAndNamesItsPath) {
  struct Fault {
    const char* name;
    FileFaults faults;
    const char* reason;
  };
  const Fault kFaults[] = {
      {"create", {.create = EACCES}, "Permission denied (os error 13)"},
      {"write", {.write = ENOSPC}, "No space left on device (os error 28)"},
      {"sync", {.sync = EIO}, "Input/output error (os error 5)"},
      {"rename", {.rename = EIO}, "Input/output error (os error 5)"},
  };
  for (const WriteKind& kind : write_kinds()) {
    for (const Fault& fault : kFaults) {
      SCOPED_TRACE(std::string(kind.name) + ", failed " + fault.name);
      TempDir dir;
      const fs::path target = dir / "notes.json";
      write_file(target, "old");
      Status written;
      {
        InjectedFileFaults faults(fault.faults);
        written = replace_file_atomically(target, "new", kind.how);
      }
      EXPECT_EQ(read_file(target), written ? "new" : "old");
      if (fault.faults.sync && kind.syncs == 0) {
        EXPECT_TRUE(written) << "nothing synced, nothing to fail";
        continue;
      }
      ASSERT_FALSE(written);
      const std::string message = written.error().message();
      const bool names_target = fault.faults.rename != 0;
      const std::string named = names_target ? target.string() + ": " : (dir / "notes.json.orvn-").string();
      EXPECT_TRUE(message.starts_with("io " + named)) << message;
      EXPECT_TRUE(message.ends_with(std::string(": ") + fault.reason)) << message;
      EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"notes.json"}) << "temporary files left";
    }
  }
}

TEST(DurableWrite, AFailedReadOrMoveAsideNamesTheFileAndLeavesIt) {
  TempDir dir;
  const fs::path file = dir / "pins.json";
  write_file(file, "[damaged");
  {
    InjectedFileFaults faults({.read = EIO});
    auto read = read_file_if_present(file);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "io " + file.string() + ": Input/output error (os error 5)");
  }
  {
    InjectedFileFaults faults({.rename = EACCES});
    auto aside = move_aside_damaged(file, "20261216T073810Z");
    ASSERT_FALSE(aside);
    EXPECT_EQ(aside.error().message(), "io " + file.string() + ": Permission denied (os error 13)");
  }
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"pins.json"});
  EXPECT_EQ(read_file(file), "[damaged");
}

// --- temporary files --------------------------------------------------------------

namespace {

constexpr std::size_t kNameMax = 255;

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace

TEST(TempFile, NamesAreNewShortAndKnownAsThisProgramsOwn) {
  struct Case {
    std::string target;
    std::string head;  // of the temporary's name
  };
  const std::string accented = "\xC3\xA9";  // one character, two bytes
  const std::vector<Case> cases = {
      {"installs.json", "installs.json"},
      {"noext", "noext"},
      {".hidden", ".hidden"},
      {std::string(kNameMax, 'n'), std::string(32, 'n')},
      // Cut between characters, never inside one.
      {"x" + repeated(accented, 127), "x" + repeated(accented, 15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 40));
    TempDir dir;
    write_file(dir / c.target, "old");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
      TempFile temp = create_temp_file(dir / c.target, 0644);
      ASSERT_GE(temp.fd.get(), 0) << temp.path;
      EXPECT_EQ(temp.path.parent_path(), dir.path());
      const std::string name = temp.path.filename().string();
      EXPECT_TRUE(name.starts_with(c.head + ".orvn-")) << name;
      EXPECT_EQ(name.size(), c.head.size() + 18) << name;
      EXPECT_LE(name.size(), kNameMax);
      EXPECT_TRUE(is_temp_file_name(name)) << name;
      EXPECT_TRUE(seen.insert(name).second) << "a name given twice: " << name;
    }
    EXPECT_EQ(read_file(dir / c.target), "old");
  }
}

TEST(TempFile, NamesOfOthersAreNeverTakenForOurs) {
  const std::string too_long_head(33, 'h');
  const char* const others[] = {
      "draft.orvn-tmp",                 // once the stores' fixed name
      "session notes.orvn-restore",     // once the restore's
      "old.orvn-tmp-2024-1",
      "reaper.ini.orvn-tmp",
      "a.lua.orvn-tmp-4242-7",          // once a run's
      "reaper.html.tmp-4120",           // once the cache's
      "a.lua.orvn-abcdefghijk",         // one character short
      "a.lua.orvn-abcdefghijklm",       // one too many
      "a.lua.orvn-ABCDEFGHIJKL",        // not of the alphabet
      "a.lua.orvn-abcdefghij01",
      "a.lua.orvn-abcdefghijkl.txt",
      "a.lua-orvn-abcdefghijkl",
      ".orvn-abcdefghijkl",             // nothing of a target's name
      "",
  };
  for (const char* name : others) EXPECT_FALSE(is_temp_file_name(name)) << name;
  EXPECT_FALSE(is_temp_file_name(too_long_head + ".orvn-abcdefghijkl"));
  EXPECT_TRUE(is_temp_file_name(too_long_head.substr(1) + ".orvn-abcdefghijkl"));
  EXPECT_TRUE(is_temp_file_name("a.orvn-abcdefghij27"));
}

namespace {

// What stands at the first name a temporary file is given: someone else's
// file, or a link to one, put there before the program came.
std::string planted_at;
int create_where_a_link_stands(const char* path, mode_t mode) {
  if (planted_at.empty()) {
    planted_at = path;
    fs::create_symlink(fs::path(path).parent_path() / "victim", path);
  }
  return system_file_calls().create(path, mode);
}

}  // namespace

TEST(TempFile, ANameTakenIsPassedOverNeverWrittenThrough) {
  TempDir dir;
  const fs::path target = dir / "pins.json";
  write_file(dir / "victim", "untouched");
  // Names this program once used stay someone else's.
  write_file(dir / "pins.orvn-tmp", "the user's");
  fs::create_symlink(dir / "victim", dir / "pins.json.orvn-tmp-1-0");
  FileCalls calls = system_file_calls();
  calls.create = create_where_a_link_stands;
  planted_at.clear();
  {
    ScopedFileCalls taken(calls);
    ASSERT_TRUE(replace_file_atomically(target, "[1]", kStoreFileWrite));
  }
  EXPECT_EQ(read_file(target), "[1]");
  EXPECT_EQ(read_file(dir / "victim"), "untouched");
  EXPECT_EQ(read_file(dir / "pins.orvn-tmp"), "the user's");
  EXPECT_TRUE(fs::is_symlink(dir / "pins.json.orvn-tmp-1-0"));
  ASSERT_FALSE(planted_at.empty());
  EXPECT_TRUE(fs::is_symlink(planted_at)) << "the planted link is left as it was";
  EXPECT_EQ(names_in(dir.path()).size(), 5u) << "nothing else left";
}

TEST(TempFile, EveryNameTakenFailsNamingTheLastTriedAndKeepsTheTarget) {
  TempDir dir;
  const fs::path target = dir / "installs.json";
  write_file(target, "old");
  Status written;
  {
    InjectedFileFaults faults({.create = EEXIST});
    written = replace_file_atomically(target, "new", kStoreFileWrite);
    EXPECT_EQ(faults.log().creates, 100);
  }
  ASSERT_FALSE(written);
  const std::string message = written.error().message();
  EXPECT_TRUE(message.starts_with("io " + (dir / "installs.json.orvn-").string())) << message;
  EXPECT_TRUE(message.ends_with(": File exists (os error 17)")) << message;
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"installs.json"});
}
