// ReaPack's registry database. Fixtures are written with the sqlite3 command,
// and what the code reads or writes is checked against what that command
// sees, so neither side only agrees with itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <nlohmann/json.hpp>

#include "exec/record_steps.hpp"
#include "registry/reapack_registry.hpp"
#include "support/killed_child.hpp"
#include "support/sqlite_cli.hpp"
#include "support/testutil.hpp"

namespace fs = std::filesystem;
using namespace orvn;
using Json = nlohmann::json;
using orvn::test::cli_rows;
using orvn::test::read_file;
using orvn::test::run_killed_in_child;
using orvn::test::sqlite3_cli;
using orvn::test::TempDir;
using orvn::test::write_file;

namespace orvn {
// GoogleTest finds this printer by argument-dependent lookup, so it has to sit in the namespace of
// RegistryEntry. The text omits desc and author: two entries that differ only there print alike in
// a failure message although the comparison told them apart.
void PrintTo(const RegistryEntry& e, std::ostream* os) {
  *os << "{" << e.id << ", " << e.remote << " / " << e.category << " / " << e.package << ", "
      << e.type << ", " << e.version << ", flags " << e.flags << ", files:";
  // Files print in stored order, so a failure that is only about sorting shows as the same paths
  // in another sequence.
  for (const auto& f : e.files) *os << " [" << f.path << " " << f.main << " " << f.type << "]";
  *os << "}";
}
}  // namespace orvn

namespace {

// For queries that yield one number. List mode prints the bare value and stoll stops at the
// newline after it; output that doesn't begin with a number makes stoll throw, which fails the
// test.
std::int64_t cli_int(const fs::path& db, std::string_view sql) {
  return std::stoll(sqlite3_cli(db, sql, "-readonly -list"));
}

// The whole registry as the sqlite3 command reads it, in the reader's order.
std::vector<RegistryEntry> cli_entries(const fs::path& db) {
  // Built from two queries joined by hand. The files query is sorted by entry and path, so
  // appending row by row leaves each file list in the order the reader is expected to return.
  // COALESCE turns NULL flags into 0, again as expected of the reader.
  std::vector<RegistryEntry> out;
  for (const Json& row : cli_rows(db,
                                  "SELECT id, remote, category, package, desc, type, version, "
                                  "author, COALESCE(flags, 0) AS flags FROM entries ORDER BY id")) {
    // The JSON values convert to the field types on assignment, and a value of another kind throws
    // rather than being read as something else. The file list starts empty and is filled by the
    // second query.
    out.push_back({row["id"], row["remote"], row["category"], row["package"], row["desc"],
                   row["type"], row["version"], row["author"], row["flags"], {}});
  }
  // The map points into the vector, so it is built only once the vector has its final size; a
  // later push_back could move the entries and leave the pointers dangling.
  std::map<std::int64_t, RegistryEntry*> by_id;
  for (auto& e : out) by_id[e.id] = &e;
  for (const Json& row :
       cli_rows(db, "SELECT entry, path, main, type FROM files ORDER BY entry, path")) {
    // A file whose entry id has no row is dropped. With the sample rows that leaves out the files
    // of entries 0, 5 and 9.
    if (auto it = by_id.find(row["entry"]); it != by_id.end()) {
      it->second->files.push_back({row["path"], row["main"], row["type"]});
    }
  }
  return out;
}

// Everything in both tables and the version, to show that a failed write changed nothing.
std::string cli_dump(const fs::path& db) {
  // Unlike cli_entries this keeps raw rows: orphan files stay in, row ids count, and a NULL prints
  // differently from a 0. An entry deleted and written back under a new id would therefore show as
  // a change. Triggers and table definitions are not part of the text.
  return sqlite3_cli(db,
                     "SELECT * FROM entries ORDER BY id; SELECT * FROM files ORDER BY id; "
                     "PRAGMA user_version;",
                     "-readonly -list");
}

// A registry written the way another program would, NULL flags and all.
constexpr std::string_view kForeignSchema = R"(
CREATE TABLE entries (
  id INTEGER PRIMARY KEY, remote TEXT NOT NULL, category TEXT NOT NULL,
  package TEXT NOT NULL, desc TEXT NOT NULL, type INTEGER NOT NULL,
  version TEXT NOT NULL, author TEXT NOT NULL, flags INTEGER DEFAULT 0,
  UNIQUE(remote, category, package));
CREATE TABLE files (
  id INTEGER PRIMARY KEY, entry INTEGER NOT NULL, path TEXT UNIQUE NOT NULL,
  main INTEGER NOT NULL, type INTEGER NOT NULL,
  FOREIGN KEY(entry) REFERENCES entries(id));
)";

// Entries 1, 3 and 7 are surrounded by orphan files of ids 0, 5 and 9, so there is one before, one
// between and one after the real entries, and a reader that walks both tables side by side meets
// an orphan at every such position. B1.lua and b1.lua differ only in case. Later counts rest on
// these rows: 8 files, of which entry 3 owns three, 1 and 7 own one each, and three are orphans.
constexpr std::string_view kSampleRows = R"(
INSERT INTO entries VALUES(3, 'ReaTeam Scripts', 'Items', 'b.lua', 'B', 1, '1.0', 'me', NULL);
INSERT INTO entries VALUES(1, 'ReaTeam Scripts', 'Items', 'a.lua', 'A', 1, '2.0', 'you', 1);
INSERT INTO entries VALUES(7, 'Other', 'FX', 'c.jsfx', 'C', 2, '0.1', '', 4);
INSERT INTO files VALUES(1, 3, 'Scripts/b2.lua', 1, 0);
INSERT INTO files VALUES(2, 3, 'Scripts/B1.lua', 0, 0);
INSERT INTO files VALUES(3, 3, 'Scripts/b1.lua', 3, 0);
INSERT INTO files VALUES(4, 1, 'Scripts/a.lua', 1, 0);
INSERT INTO files VALUES(5, 7, 'Effects/c.jsfx', 0, 2);
INSERT INTO files VALUES(6, 0, 'Scripts/orphan0.lua', 0, 0);
INSERT INTO files VALUES(7, 5, 'Scripts/orphan5.lua', 0, 0);
INSERT INTO files VALUES(8, 9, 'Scripts/orphan9.lua', 0, 0);
)";

fs::path db_of(const fs::path& resource) { return resource / "ReaPack" / "registry.db"; }

fs::path make_registry(const fs::path& resource, int version = 6,
                       std::string_view rows = kSampleRows) {
  fs::create_directories(resource / "ReaPack");
  sqlite3_cli(db_of(resource),
              std::string(kForeignSchema) + std::string(rows) +
                  "PRAGMA user_version = " + std::to_string(version) + ";",
              "");
  return db_of(resource);
}

// The outer level of the result says whether opening failed, the inner one whether a registry
// exists at all. Only EXPECT can be used here, since the ASSERT macros return without a value and
// this function returns one. The registry is moved out to the caller, who thereby holds its
// connection.
ReapackRegistry open_ok(const fs::path& resource, RegistryAccess access) {
  auto opened = open_reapack_registry(resource, access);
  EXPECT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_TRUE(opened.has_value() && opened->has_value()) << "no registry";
  return std::move(**opened);
}

RegSpec spec(std::string package, std::vector<RegFile> files, std::int64_t flags = 0) {
  return RegSpec{"ReaTeam Scripts", "Items", std::move(package), "desc", 1, "3.0", "someone",
                 flags, std::move(files)};
}

// Takes any result type with an error, whatever its value type. The success text equals none of
// the expected errors, so a call that should have been refused but went through fails the
// comparison with a readable message.
std::string error_of(const auto& result) {
  return result ? std::string("(success)") : result.error().message();
}

// Makes a file unwritable for the life of the object, for root as well (through the
// immutable attribute, which root's permission override does not pass).
class WriteProtected {
 public:
  // The mode bits are set first because an immutable file refuses a later chmod. Without root the
  // mode bits are enough and immutable_ is simply set to true, so the field means that protection
  // is in force, not that the attribute was set.
  explicit WriteProtected(fs::path file) : file_(std::move(file)) {
    fs::permissions(file_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    if (::geteuid() == 0) immutable_ = set_immutable(true);
    else immutable_ = true;
  }
  // Undone in reverse: while the attribute is on, the file can be neither chmodded nor deleted.
  // Declare the guard after the TempDir that holds the file, so that it is destroyed first.
  ~WriteProtected() {
    if (::geteuid() == 0) set_immutable(false);
    fs::permissions(file_, fs::perms::owner_all);
  }
  // False when root could not set the attribute, for instance on a file system that has none.
  // Tests have to ask this and skip, because root would still be able to write the file.
  bool active() const { return immutable_; }

 private:
  bool set_immutable(bool on) {
    // A read-only descriptor is enough for these ioctls, and it is the kind that can still be
    // opened once the file is protected.
    const int fd = ::open(file_.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    // Only the immutable bit changes; the other attributes read just before are written back as
    // they were. When reading them failed, the check on the next line keeps the made-up value from
    // being written.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }
  fs::path file_;
  bool immutable_ = false;
};

// Another connection holding the write lock, as REAPER's ReaPack does while it
// writes; "BEGIN EXCLUSIVE" holds it as a commit does, keeping readers out too.
class HeldWriteLock {
 public:
  // BEGIN IMMEDIATE takes the write lock at once, without any row being changed, so the lock is in
  // place as soon as the constructor returns. Other connections can still read under it.
  explicit HeldWriteLock(const fs::path& db, const char* begin = "BEGIN IMMEDIATE")
      : connection_(*sql::Connection::open(db.string(), SQLITE_OPEN_READWRITE)) {
    EXPECT_TRUE(connection_.exec(begin).has_value()) << begin;
  }
  // Nothing was written under the lock, so the rollback only releases it. A destructor has nobody
  // to report to, hence the dropped result.
  ~HeldWriteLock() { (void)connection_.exec("ROLLBACK"); }

 private:
  sql::Connection connection_;
};

}  // namespace

// ---- opening ----

TEST(RegistryOpen, WithoutCreateAMissingFileIsNoRegistryAndNothingIsMade) {
  for (RegistryAccess access : {RegistryAccess::ReadOnly, RegistryAccess::ReadWrite}) {
    TempDir resource;
    auto none = open_reapack_registry(resource.path(), access);
    // A missing registry is a success holding an empty optional, not an error, so callers can tell
    // it from a registry that could not be opened.
    ASSERT_TRUE(none.has_value()) << none.error().message();
    EXPECT_FALSE(none->has_value());
    EXPECT_FALSE(fs::exists(resource / "ReaPack"));

    // The open itself is the existence test: with the folder there and the file gone
    // (as when it vanishes after a look), the file is still not made.
    fs::create_directories(resource / "ReaPack");
    none = open_reapack_registry(resource.path(), access);
    ASSERT_TRUE(none.has_value()) << none.error().message();
    EXPECT_FALSE(none->has_value());
    EXPECT_TRUE(fs::is_empty(resource / "ReaPack"));
  }
}

// Two parent folders are missing here besides ReaPack itself, so Create has to make the whole
// chain. The rows are then checked through the sqlite3 command while the registry is still open,
// which shows that a lone upsert has committed by the time it returns.
TEST(RegistryOpen, CreateMakesTheFolderAndAWritableVersion6Registry) {
  TempDir resource;
  const fs::path nested = resource / "not yet" / "there";
  ReapackRegistry registry = open_ok(nested, RegistryAccess::Create);
  EXPECT_TRUE(registry.writable);
  const fs::path db = db_of(nested);
  EXPECT_EQ(cli_int(db, "PRAGMA user_version"), 6);
  EXPECT_EQ(cli_rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            Json::parse(R"([{"name":"entries"},{"name":"files"}])"));

  ASSERT_TRUE(registry_upsert_entry(registry, spec("a.lua", {{"Scripts/a.lua", 1, 0}})));
  EXPECT_EQ(cli_entries(db).size(), 1u);
}

// An empty file is a valid SQLite database with no tables and user_version 0, so Create treats it
// like a new one. A version 5 file with rows is neither upgraded nor filled in, only opened as not
// writable. The temporaries returned by open_ok die at the end of their statement, so each
// connection is closed before the sqlite3 command looks.
TEST(RegistryOpen, CreateFillsAnEmptyFileButLeavesAnExistingRegistryAlone) {
  TempDir resource;
  write_file(db_of(resource.path()), "");
  EXPECT_TRUE(open_ok(resource.path(), RegistryAccess::Create).writable);
  EXPECT_EQ(cli_int(db_of(resource.path()), "PRAGMA user_version"), 6);

  TempDir other;
  const fs::path db = make_registry(other.path(), 5);
  const std::string before = cli_dump(db);
  EXPECT_FALSE(open_ok(other.path(), RegistryAccess::Create).writable);
  EXPECT_EQ(cli_dump(db), before);
}

// SQLite here takes a name beginning with "file:" as a URI, whose query could choose
// another mode or file; a resource folder of that name is still a folder.
TEST(RegistryOpen, AFolderNamedLikeAUriIsAFolder) {
  TempDir dir;
  const fs::path cwd = fs::current_path();
  // The path must be relative to begin with "file:", so the working directory is moved for this
  // one call. It is put back before the first assertion, because ASSERT leaves the function early
  // and the directory is shared by the whole process.
  fs::current_path(dir.path());
  auto made = open_reapack_registry("file:res?mode=memory", RegistryAccess::Create);
  fs::current_path(cwd);
  ASSERT_TRUE(made && *made) << error_of(made);
  // Had the name been read as a URI, mode=memory would have given a database without a file. The
  // file found under the literal folder name shows it was taken as a path.
  EXPECT_TRUE(fs::is_regular_file(dir / "file:res?mode=memory/ReaPack/registry.db"));
}

TEST(RegistryOpen, FailuresAreReportedAndTouchNothing) {
  TempDir resource;
  // A regular file occupies the folder's name, so even Create cannot make the folder. The message
  // is checked only up to the path, leaving the reason that follows it open.
  write_file(resource / "ReaPack", "a file where the folder belongs");
  auto blocked = open_reapack_registry(resource.path(), RegistryAccess::Create);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(blocked.error().message().starts_with("io " + (resource / "ReaPack").string() + ": "))
      << blocked.error().message();

  // A named pipe in the database's place is refused without waiting for a writer.
  TempDir piped;
  fs::create_directories(piped / "ReaPack");
  // Opening a pipe for reading normally blocks until some process opens it for writing, so the
  // mistake guarded against here would show as a test that hangs rather than one that fails.
  ASSERT_EQ(::mkfifo(db_of(piped.path()).c_str(), 0600), 0);
  for (RegistryAccess access :
       {RegistryAccess::ReadOnly, RegistryAccess::ReadWrite, RegistryAccess::Create}) {
    EXPECT_EQ(error_of(open_reapack_registry(piped.path(), access)),
              "io " + db_of(piped.path()).string() + ": not a regular file");
  }

  TempDir garbage;
  // One page's worth of bytes without SQLite's file header. As the file isn't empty, Create must
  // not take it for a fresh one: all three modes report SQLite's own message and the bytes stay as
  // they were.
  const std::string bytes(4096, 'x');
  write_file(db_of(garbage.path()), bytes);
  for (RegistryAccess access :
       {RegistryAccess::ReadOnly, RegistryAccess::ReadWrite, RegistryAccess::Create}) {
    EXPECT_EQ(error_of(open_reapack_registry(garbage.path(), access)),
              "registry: file is not a database");
  }
  EXPECT_EQ(read_file(db_of(garbage.path())), bytes);
}

TEST(RegistryOpen, WritableOnlyForVersion6OpenedForWriting) {
  struct Case {
    const char* what;
    int version;
    RegistryAccess access;
    bool writable;
  };
  // Versions on both sides of 6 are opened with write access, so only the version can make them
  // not writable; the last case has the right version and only the access stands in the way.
  const Case cases[] = {
      {"version 6", 6, RegistryAccess::ReadWrite, true},
      {"version 6, creating", 6, RegistryAccess::Create, true},
      {"version 5", 5, RegistryAccess::ReadWrite, false},
      {"version 7", 7, RegistryAccess::Create, false},
      {"opened for reading", 6, RegistryAccess::ReadOnly, false},
  };
  for (const Case& c : cases) {
    TempDir resource;
    const fs::path db = make_registry(resource.path(), c.version);
    ReapackRegistry registry = open_ok(resource.path(), c.access);
    EXPECT_EQ(registry.writable, c.writable) << c.what;
    // Not writable must not mean not readable: in every case the rows have to equal what the
    // sqlite3 command reads.
    auto entries = registry_entries_with_files(registry);
    ASSERT_TRUE(entries.has_value()) << c.what << ": " << entries.error().message();
    EXPECT_EQ(*entries, cli_entries(db)) << c.what;
  }
}

TEST(RegistryOpen, AWriteProtectedFileIsNotWritable) {
  TempDir resource;
  const fs::path db = make_registry(resource.path());
  // Protected only after the fixture is written, and declared after the TempDir so that the file
  // can be deleted again when the folder goes.
  WriteProtected guard(db);
  if (!guard.active()) GTEST_SKIP() << "cannot make the file unwritable on this file system";
  ReapackRegistry registry = open_ok(resource.path(), RegistryAccess::ReadWrite);
  EXPECT_FALSE(registry.writable);
  EXPECT_EQ(registry_entries_with_files(registry)->size(), 3u);
}

TEST(RegistryOpen, AWriteLockHeldElsewhereMakesTheRegistryNotWritable) {
  TempDir resource;
  const fs::path db = make_registry(resource.path());
  // Taken before the open, so the probe for write access runs into it. The lock outlives the
  // registry, which is declared later and so is destroyed first.
  HeldWriteLock lock(db);
  const auto start = std::chrono::steady_clock::now();
  ReapackRegistry registry = open_ok(resource.path(), RegistryAccess::ReadWrite);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(registry.writable);
  // The lower bound sits a little under the one-second wait to allow for timer slack; the upper
  // one is wide so that a slow machine doesn't fail the test, yet still catches a wait without
  // end.
  EXPECT_GE(waited, std::chrono::milliseconds(900)) << "the probe waits for the lock";
  EXPECT_LT(waited, std::chrono::seconds(30)) << "and gives up after its one second, not much later";
  // A write lock taken with BEGIN IMMEDIATE shuts out other writers only, so the three sample
  // entries stay readable.
  EXPECT_EQ(registry_entries_with_files(registry)->size(), 3u) << "reading still works";
}

// A writer that died inside its transaction: the copies of the file and its
// journal taken while the change was half written are what a crash leaves.
TEST(RegistryOpen, AViewRollsBackWhatACrashedWriterLeft) {
  TempDir resource;
  TempDir crashed;
  const fs::path db = make_registry(resource.path());
  {
    auto writer = sql::Connection::open(db.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(writer.has_value());
    // With room for one page and spilling turned on, SQLite has to write changed pages to the file
    // before any commit, and it must put their old content into the journal first. That gives the
    // half-written pair a crash would leave.
    ASSERT_TRUE(writer->exec("PRAGMA cache_size = 1; BEGIN IMMEDIATE;"
                             "DELETE FROM files; DELETE FROM entries WHERE remote = 'Other';"
                             "PRAGMA cache_spill = 1;")
                    .has_value());
    // Enough new pages that the half-done change reaches the file itself.
    for (int i = 0; i < 200; ++i) {
      // Paths are UNIQUE, hence the random text. Each is 800 hex digits long, so 200 rows make
      // 160,000 characters in the table and as many again in the index on path, far more than the
      // cache holds.
      ASSERT_TRUE(writer->exec("INSERT INTO files(entry, path, main, type) VALUES(1, hex(randomblob(400)), 0, 0)").has_value());
    }
    fs::create_directories(crashed / "ReaPack");
    // The copies have to be taken while the transaction is open, since the rollback below ends the
    // journal. SQLite finds a journal by the database's name plus "-journal", so the copy is given
    // the matching name.
    ASSERT_TRUE(fs::exists(db.string() + "-journal"));
    fs::copy_file(db, db_of(crashed.path()));
    fs::copy_file(db.string() + "-journal", db_of(crashed.path()).string() + "-journal");
    // Brings the original back to the sample rows, which then serve as the expected result for the
    // crashed copy.
    ASSERT_TRUE(writer->exec("ROLLBACK").has_value());
  }
  // The copy's journal is hot: it holds old pages and no live connection holds a lock on that
  // file. Even a view must roll it back before reading, which means writing to the file, so
  // ReadOnly limits what the caller may do and not what recovery may do.
  ReapackRegistry registry = open_ok(crashed.path(), RegistryAccess::ReadOnly);
  EXPECT_FALSE(registry.writable);
  auto entries = registry_entries_with_files(registry);
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  EXPECT_EQ(*entries, cli_entries(db)) << "the rows as they were before the crashed change";
  EXPECT_EQ(entries->size(), 3u);
  // The journal is gone, so the rollback was really carried out in the file; rows that merely
  // looked right in memory would have left it behind.
  EXPECT_FALSE(fs::exists(db_of(crashed.path()).string() + "-journal"));
}

// The counterpart to the crash test: a view may need to write for recovery, but must not depend on
// being able to.
TEST(RegistryOpen, AViewOfAWriteProtectedFileStillReads) {
  TempDir resource;
  const fs::path db = make_registry(resource.path());
  WriteProtected guard(db);
  if (!guard.active()) GTEST_SKIP() << "cannot make the file unwritable on this file system";
  ReapackRegistry registry = open_ok(resource.path(), RegistryAccess::ReadOnly);
  EXPECT_FALSE(registry.writable);
  EXPECT_EQ(registry_entries_with_files(registry)->size(), 3u);
}

// ---- reading ----

TEST(RegistryRead, EntriesInIdOrderWithFilesSortedByBytesAndOrphanFilesLeftOut) {
  TempDir resource;
  const fs::path db = make_registry(resource.path());
  ReapackRegistry registry = open_ok(resource.path(), RegistryAccess::ReadOnly);
  auto entries = registry_entries_with_files(registry);
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].id, 1);
  EXPECT_EQ((*entries)[0].flags, 1);
  // Capital B (0x42) sorts before small b (0x62), so B1.lua precedes b1.lua, although b2.lua was
  // inserted first. A case-insensitive comparison would find the first two equal.
  const RegistryEntry b{3, "ReaTeam Scripts", "Items", "b.lua", "B", 1, "1.0", "me", 0,
                        {{"Scripts/B1.lua", 0, 0}, {"Scripts/b1.lua", 3, 0}, {"Scripts/b2.lua", 1, 0}}};
  EXPECT_EQ((*entries)[1], b) << "NULL flags read as 0";
  EXPECT_EQ((*entries)[2].id, 7);
  EXPECT_EQ(*entries, cli_entries(db));
}

// The order SQLite's ORDER BY path gives: text by its bytes (a prefix first,
// high bytes last), then blobs.
TEST(RegistryRead, FilesOfAnEntryInSqlitesPathOrder) {
  TempDir resource;
  // The two entries' files are inserted interleaved and out of order. File 2 is a blob with the
  // same bytes as the text p/a of file 6; SQLite holds text and blob to be different values, so
  // the UNIQUE path accepts both.
  make_registry(resource.path(), 6,
                "INSERT INTO entries VALUES(2, 'R', 'C', 'p', '', 1, '1.0', '', 0);"
                "INSERT INTO entries VALUES(4, 'R', 'C', 'q', '', 1, '1.0', '', 0);"
                "INSERT INTO files VALUES(1, 4, 'q/b', 0, 0);"
                "INSERT INTO files VALUES(2, 2, X'702F61', 0, 0);"
                "INSERT INTO files VALUES(3, 2, 'p/\xc3\xa9', 0, 0);"
                "INSERT INTO files VALUES(4, 2, 'p/ab', 0, 0);"
                "INSERT INTO files VALUES(5, 4, 'q/a', 0, 0);"
                "INSERT INTO files VALUES(6, 2, 'p/a', 0, 0);"
                "INSERT INTO files VALUES(7, 2, 'p/B', 0, 0);");
  ReapackRegistry registry = open_ok(resource.path(), RegistryAccess::ReadOnly);
  auto entries = registry_entries_with_files(registry);
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  ASSERT_EQ(entries->size(), 2u);
  const auto paths = [](const RegistryEntry& e) {
    std::vector<std::string> out;
    for (const RegistryFile& f : e.files) out.push_back(f.path);
    return out;
  };
  // After the common "p/" come B (0x42), a (0x61), ab as the longer of two with the same start,
  // and the byte 0xC3. The final p/a is the blob, placed behind all text although its bytes equal
  // the second element.
  EXPECT_EQ(paths((*entries)[0]),
            (std::vector<std::string>{"p/B", "p/a", "p/ab", "p/\xc3\xa9", "p/a"}));
  EXPECT_EQ(paths((*entries)[1]), (std::vector<std::string>{"q/a", "q/b"}));
}

TEST(RegistryRead, LookupsMatchExactly) {
  TempDir resource;
  make_registry(resource.path());
  ReapackRegistry registry = open_ok(resource.path(), RegistryAccess::ReadOnly);

  auto found = find_registry_entry(registry, "ReaTeam Scripts", "Items", "b.lua");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, 3);
  EXPECT_EQ((*found)->files.size(), 3u);
  // Each row spoils one part of a key that otherwise matches: the case of the remote, the case of
  // the package, the category, and a quote that would match every row if it were pasted into the
  // SQL. A miss is a success with an empty optional.
  for (auto [remote, category, package] :
       {std::tuple{"reateam scripts", "Items", "b.lua"}, {"ReaTeam Scripts", "Items", "B.lua"},
        {"ReaTeam Scripts", "", "b.lua"}, {"ReaTeam Scripts' OR '1'='1", "Items", "b.lua"}}) {
    auto miss = find_registry_entry(registry, remote, category, package);
    ASSERT_TRUE(miss.has_value());
    EXPECT_FALSE(miss->has_value()) << remote << " / " << category << " / " << package;
  }

  auto owner = registry_entry_owning_path(registry, "Scripts/B1.lua");
  ASSERT_TRUE(owner && *owner);
  EXPECT_EQ((*owner)->id, 3);
  EXPECT_EQ((*owner)->files.size(), 3u);
  // Case, slash direction and a trailing space all count. Scripts/orphan5.lua does have a row in
  // files, but its entry 5 doesn't exist, so it has no owner and the lookup still succeeds.
  for (const char* path : {"Scripts/b3.lua", "scripts/a.lua", "Scripts\\a.lua", "Scripts/a.lua ",
                           "Scripts/orphan5.lua"}) {
    auto nobody = registry_entry_owning_path(registry, path);
    ASSERT_TRUE(nobody.has_value());
    EXPECT_FALSE(nobody->has_value()) << path;
  }

  EXPECT_EQ(*registry_files_of(registry, 7), (std::vector<RegistryFile>{{"Effects/c.jsfx", 0, 2}}));
  // An id without an entry gives an empty list rather than an error.
  EXPECT_TRUE(registry_files_of(registry, 99)->empty());
}

// ---- writing ----

TEST(RegistryWrite, InsertThenUpdateKeepsFlagBitsAndReplacesTheFileList) {
  TempDir resource;
  const fs::path db = make_registry(resource.path());
  ReapackRegistry registry = open_ok(resource.path(), RegistryAccess::ReadWrite);

  // Texts that would break a statement built by pasting them in.
  const std::string odd = "it's \"odd\"; DROP TABLE files; --";
  RegSpec fresh = spec(odd, {{"Scripts/x " + odd, 1, 0}, {"Scripts/a b.lua", 0, 5}}, 2);
  fresh.desc = odd;
  auto before = registry_upsert_entry(registry, fresh);
  ASSERT_TRUE(before.has_value()) << before.error().message();
  // The upsert returns the entry as it was before the write; empty means the package was not there
  // and a row was inserted.
  EXPECT_FALSE(before->has_value());
  const std::vector<RegistryEntry> all = cli_entries(db);
  ASSERT_EQ(all.size(), 4u);
  // The new row is last because SQLite gives an INTEGER PRIMARY KEY the largest id plus one, here
  // 7 + 1 = 8, and the entries are ordered by id.
  const RegistryEntry& inserted = all.back();
  EXPECT_EQ(inserted.package, odd);
  EXPECT_EQ(inserted.desc, odd);
  EXPECT_EQ(inserted.flags, 2);
  EXPECT_EQ(inserted.files,
            (std::vector<RegistryFile>{{"Scripts/a b.lua", 0, 5}, {"Scripts/x " + odd, 1, 0}}));

  // a.lua is stored with flags 1 and owns Scripts/a.lua; move it to {Scripts/a.lua, Scripts/c.lua}.
  const RegistryEntry a_before = *find_registry_entry(registry, "ReaTeam Scripts", "Items", "a.lua").value();
  // Flags 0 are passed on purpose while the row has 1. The value must still be 1 afterwards, so an
  // update doesn't take over the flags it is given as it does version and desc. Scripts/a.lua is
  // already owned by this very entry and so doesn't count as foreign.
  RegSpec update = spec("a.lua", {{"Scripts/c.lua", 1, 0}, {"Scripts/a.lua", 4, 0}}, 0);
  before = registry_upsert_entry(registry, update);
  ASSERT_TRUE(before.has_value()) << before.error().message();
  EXPECT_EQ(*before, a_before);
  const RegistryEntry after = cli_entries(db)[0];
  // The same id shows that the row was updated in place. Deleting and inserting it again would
  // have given it a new one.
  EXPECT_EQ(after.id, 1);
  EXPECT_EQ(after.flags, 1);
  EXPECT_EQ(after.version, "3.0");
  EXPECT_EQ(after.desc, "desc");
  EXPECT_EQ(after.files,
            (std::vector<RegistryFile>{{"Scripts/a.lua", 4, 0}, {"Scripts/c.lua", 1, 0}}));
  // Starting from 8 files, the insert added two, and the update took out one and put in two: 8 + 2
  // - 1 + 2 = 11. Orphan rows stay untouched.
  EXPECT_EQ(cli_int(db, "SELECT count(*) FROM files"), 11);
}

TEST(RegistryWrite, RefusalsLeaveTheDatabaseAsItWas) {
  TempDir resource;
  const fs::path db = make_registry(resource.path());
  // A refusal that comes only after the entry row and the old file rows were changed.
  sqlite3_cli(db,
              "CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.path = 'Scripts/late.lua' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
              "");
  const std::string before = cli_dump(db);
  ReapackRegistry registry = open_ok(resource.path(), RegistryAccess::ReadWrite);
  struct Case {
    RegSpec spec;
    std::string error;
  };
  // The first two name a path owned by another entry, once for a new package and once for an
  // existing one. The third repeats a path within its own list. In the fourth the trigger refuses
  // the second file after the first has gone in; nobody owns that path, but a constraint that
  // fails on inserting a file is reported as a foreign path too.
  const Case cases[] = {
      {spec("new.lua", {{"Scripts/n.lua", 1, 0}, {"Scripts/b1.lua", 1, 0}}),
       "registry: foreign path: Scripts/b1.lua"},
      {spec("a.lua", {{"Effects/c.jsfx", 0, 0}}), "registry: foreign path: Effects/c.jsfx"},
      {spec("a.lua", {{"Scripts/a.lua", 1, 0}, {"Scripts/n.lua", 1, 0}, {"Scripts/a.lua", 0, 0}}),
       "registry: duplicate path: Scripts/a.lua"},
      {spec("a.lua", {{"Scripts/z.lua", 1, 0}, {"Scripts/late.lua", 1, 0}}, 8),
       "registry: foreign path: Scripts/late.lua"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(registry_upsert_entry(registry, c.spec)), c.error);
    EXPECT_EQ(cli_dump(db), before) << c.error;
    // A transaction left open would keep the write lock, and later writes would silently join it
    // instead of being committed on their own.
    EXPECT_FALSE(registry.connection.in_transaction());
  }
  // Inside a run's open transaction, a refused step takes back its own
  // writes alone: the run's commit holds none of them.
  ASSERT_TRUE(begin_registry_run(registry).has_value());
  // The same refusals must now undo their own changes without ending the surrounding transaction,
  // which a plain ROLLBACK would do, taking the run's earlier steps with it.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(registry_upsert_entry(registry, c.spec)), c.error);
    EXPECT_TRUE(registry.connection.in_transaction()) << c.error;
  }
  // Committing makes any leftover of a refused step visible, such as a changed version or a stray
  // Scripts/z.lua, so the dump is compared only after it.
  ASSERT_TRUE(commit_registry_run(registry).has_value());
  EXPECT_EQ(cli_dump(db), before);
}

TEST(RegistryWrite, RemoveTakesTheEntryAndItsFilesOrNothing) {
  TempDir resource;
  const fs::path db = make_registry(resource.path());
  ReapackRegistry registry = open_ok(resource.path(), RegistryAccess::ReadWrite);
  const std::vector<RegistryEntry> all = cli_entries(db);

  auto removed = registry_remove_entry(registry, "ReaTeam Scripts", "Items", "b.lua");
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  // The return value is the whole entry with its files as they were before removal, enough for a
  // caller to put it back. all[1] is entry 3, the second by id.
  EXPECT_EQ(*removed, all[1]);
  EXPECT_EQ(cli_entries(db), (std::vector<RegistryEntry>{all[0], all[2]}));
  // Entry 3 owned three of the 8 rows, which leaves 5: two owned files and the three orphans.
  EXPECT_EQ(cli_int(db, "SELECT count(*) FROM files"), 5);

  const std::string before = cli_dump(db);
  // Removing what isn't there succeeds with an empty optional and changes nothing, so repeating a
  // removal is harmless.
  auto nothing = registry_remove_entry(registry, "ReaTeam Scripts", "Items", "b.lua");
  ASSERT_TRUE(nothing.has_value()) << nothing.error().message();
  EXPECT_FALSE(nothing->has_value());
  EXPECT_EQ(cli_dump(db), before);
}

TEST(RegistryWrite, ReadOnlyAndLockedRegistriesRefuseWrites) {
  TempDir old;
  const fs::path old_db = make_registry(old.path(), 5);
  const std::string old_before = cli_dump(old_db);
  ReapackRegistry v5 = open_ok(old.path(), RegistryAccess::ReadWrite);
  EXPECT_EQ(error_of(registry_upsert_entry(v5, spec("n.lua", {}))), "registry: read-only");
  EXPECT_EQ(error_of(registry_remove_entry(v5, "ReaTeam Scripts", "Items", "a.lua")),
            "registry: read-only");
  v5.writable = true;  // Even a caller that ignores the flag cannot write an old file.
  EXPECT_TRUE(error_of(registry_upsert_entry(v5, spec("n.lua", {}))).starts_with("registry: "));
  EXPECT_EQ(cli_dump(old_db), old_before);

  TempDir resource;
  const fs::path db = make_registry(resource.path());
  ReapackRegistry registry = open_ok(resource.path(), RegistryAccess::ReadWrite);
  ASSERT_TRUE(registry.writable);
  const std::string before = cli_dump(db);
  {
    // The registry was opened before the lock existed, so its writable flag is still true. The
    // flag only records what was found at opening; each write has to find out about the lock for
    // itself.
    HeldWriteLock lock(db);
    EXPECT_EQ(error_of(registry_upsert_entry(registry, spec("n.lua", {{"Scripts/n.lua", 1, 0}}))),
              "registry: locked");
    EXPECT_EQ(error_of(registry_remove_entry(registry, "ReaTeam Scripts", "Items", "a.lua")),
              "registry: locked");
  }
  // Compared only after the lock's scope has ended. The upsert that follows shows that a refusal
  // for a lock leaves the connection usable, without reopening.
  EXPECT_EQ(cli_dump(db), before);
  EXPECT_TRUE(registry_upsert_entry(registry, spec("n.lua", {{"Scripts/n.lua", 1, 0}})).has_value())
      << "the lock is gone";
}

// ---- what a killed or a live writer leaves ----

namespace {

// A writer in a child process, killed with SIGKILL inside its transaction. With a
// one-page cache its half-done change reaches the file first, behind a hot
// journal; otherwise the change stays in memory and the journal keeps the zeroed
// header SQLite writes before its first sync, which SQLite then passes over.
void kill_writer_inside_transaction(const fs::path& db, bool reaching_file) {
  // The raw bytes are kept, not the rows, because the check at the end asks whether the file
  // itself was touched.
  const std::string before = read_file(db);
  ASSERT_TRUE(run_killed_in_child([&](const std::function<void()>& kill_here) {
    auto writer = sql::Connection::open(db.string(), SQLITE_OPEN_READWRITE);
    // A positive cache size counts pages, a negative one KiB, so -8192 allows 8 MiB. The change is
    // roughly 320,000 bytes with its index, which fits there and cannot fit into one page. The
    // chain stops at the first statement that fails.
    bool ok = writer &&
              writer->exec(reaching_file ? "PRAGMA cache_size = 1" : "PRAGMA cache_size = -8192") &&
              writer->exec("BEGIN IMMEDIATE; DELETE FROM files WHERE id % 2 = 0;"
                           "UPDATE entries SET version = 'killed';");
    for (int i = 0; ok && i < 200; ++i) {
      ok = writer->exec("INSERT INTO files(entry, path, main, type) "
                        "VALUES(1, hex(randomblob(400)), 0, 0)")
               .has_value();
    }
    // Called while the writer is still in scope, so no destructor runs to roll back or close.
    // After a failed statement the child is not killed here, which the ASSERT around the call
    // reports.
    if (ok) kill_here();
  })) << "the writer failed before it could be killed";

  const std::string journal = read_file(db.string() + "-journal");
  ASSERT_GE(journal.size(), 8u);
  // Looks at the first 8 bytes only. A zeroed header gives a position of 8 or more, or npos, which
  // is larger still; a written header has a nonzero byte earlier. Each mode thus proves that it
  // left the kind of journal it promises.
  EXPECT_EQ(journal.find_first_not_of('\0') >= 8, !reaching_file) << "the journal's header";
  EXPECT_EQ(read_file(db) == before, !reaching_file) << "the change reached the file";
}

// A plain function pointer is enough because the lambdas in the table capture nothing. The leave
// function expects a database that already exists and has no open connection.
struct Leftover {
  const char* what;
  void (*leave)(const fs::path& db);
};

const Leftover kLeftovers[] = {
    {"an empty journal", [](const fs::path& db) { write_file(db.string() + "-journal", ""); }},
    {"a journal with a zeroed header",
     [](const fs::path& db) { kill_writer_inside_transaction(db, false); }},
    {"a hot journal", [](const fs::path& db) { kill_writer_inside_transaction(db, true); }},
    {"an empty write-ahead log", [](const fs::path& db) { write_file(db.string() + "-wal", ""); }},
};

// After each leftover beside the registry that `make` lays out: the planner may plan
// registry steps, and a step's write finds the rows as they were before the killed
// write, applies, and leaves a sound file with no journal.
void expect_leftovers_block_nothing(const std::function<void(const fs::path&)>& make) {
  for (const Leftover& leftover : kLeftovers) {
    SCOPED_TRACE(leftover.what);
    // The planning check gets a folder of its own. Opening a registry can already roll back a hot
    // journal, and on a shared folder the write below would then find nothing left to cope with.
    TempDir planned;
    make(planned.path());
    leftover.leave(db_of(planned.path()));
    EXPECT_TRUE(open_ok(planned.path(), RegistryAccess::ReadWrite).writable);

    TempDir resource;
    make(resource.path());
    const fs::path db = db_of(resource.path());
    // Read before the leftover is made, since the sqlite3 command is itself a SQLite connection
    // and could meet the journal.
    const std::vector<RegistryEntry> before = cli_entries(db);
    leftover.leave(db);
    const RegSpec added = spec("after the kill.lua", {{"Scripts/after the kill.lua", 1, 0}});
    {
      // The scope closes the connection before the sqlite3 command checks the file. The rows are
      // compared before the upsert, so a failed recovery is not mistaken for a faulty write.
      auto registry = open_registry_for_writing(resource.path());
      ASSERT_TRUE(registry.has_value()) << registry.error().message();
      auto rows = registry_entries_with_files(*registry);
      ASSERT_TRUE(rows.has_value()) << rows.error().message();
      EXPECT_EQ(*rows, before);
      auto put = registry_upsert_entry(*registry, added);
      ASSERT_TRUE(put.has_value()) << put.error().message();
    }
    std::vector<RegistryEntry> after = cli_entries(db);
    // The added entry has the highest id and so comes last. Once it is taken off, the remainder
    // must equal the earlier rows, with no trace of the version "killed" that the dead writer had
    // set.
    ASSERT_EQ(after.size(), before.size() + 1);
    const RegistryEntry written = after.back();
    after.pop_back();
    EXPECT_EQ(after, before);
    EXPECT_EQ(written.package, added.package);
    EXPECT_EQ(written.files, added.files);
    EXPECT_EQ(sqlite3_cli(db, "PRAGMA integrity_check", "-readonly -list"), "ok\n");
    EXPECT_FALSE(fs::exists(db.string() + "-journal"));
  }
}

}  // namespace

TEST(RegistryLeftovers, WhatAKilledWriteLeftBlocksNoLaterWrite) {
  expect_leftovers_block_nothing([](const fs::path& resource) { make_registry(resource); });
}

// Only a lock that a live connection holds keeps a step from writing; the step then
// says so, where a registry of another version keeps its own refusal.
TEST(RegistryLeftovers, AWriterThatIsAliveIsNamedAsSuch) {
  struct Case {
    const char* what;
    int version;
    const char* held;
    const char* error;
  };
  // Both kinds of lock must give the same message, although an exclusive one already stops the
  // reading. A null held means that no lock is taken, so version 7 is refused for its schema
  // alone.
  const Case cases[] = {
      {"a write lock held", 6, "BEGIN IMMEDIATE",
       "registry: the ReaPack registry is in use by another program"},
      {"an exclusive lock held", 6, "BEGIN EXCLUSIVE",
       "registry: the ReaPack registry is in use by another program"},
      {"version 7", 7, nullptr, "registry: registry schema not supported for writing"},
  };
  for (const Case& c : cases) {
    TempDir resource;
    const fs::path db = make_registry(resource.path(), c.version);
    const std::string before = cli_dump(db);
    {
      // The optional lets one loop serve cases with and without a lock. Its scope must end before
      // the dump, because an exclusive lock would keep the sqlite3 command from reading as well.
      std::optional<HeldWriteLock> lock;
      if (c.held) lock.emplace(db, c.held);
      EXPECT_EQ(error_of(open_registry_for_writing(resource.path())), c.error) << c.what;
    }
    EXPECT_EQ(cli_dump(db), before) << c.what;
  }
}

// A run's transaction holds the write lock from its begin to its commit,
// so nothing else writes while the run keeps rows in hand; what it wrote
// is in the file only once committed; the rows it keeps are read again
// when another writer committed between two of its transactions.
TEST(RegistryRun, HoldsTheWriteLockUntilItCommitsAndSeesWhatOthersWroteSince) {
  TempDir resource;
  const fs::path db = make_registry(resource.path());
  const std::int64_t entries = cli_int(db, "SELECT count(*) FROM entries");
  ReapackRegistry run = open_ok(resource.path(), RegistryAccess::Create);
  ASSERT_TRUE(begin_registry_run(run).has_value());
  // Its commits reach the disk whole: never a setting that can tear the file.
  auto synchronous = run.connection.prepare("PRAGMA synchronous");
  // The setting belongs to a connection and isn't stored in the file, so it has to be asked of the
  // run's own connection; the sqlite3 command would only report its own value.
  ASSERT_TRUE(synchronous && *synchronous->step());
  EXPECT_EQ(synchronous->integer(0), 2);  // FULL
  // Held from the moment the rows are read, before the run's first write.
  EXPECT_EQ(error_of(open_registry_for_writing(resource.path())),
            "registry: the ReaPack registry is in use by another program");
  // A view opened and closed meanwhile in this process (the window's pages
  // read the registry) leaves the lock held for every other process.
  for (const RegistryAccess access : {RegistryAccess::ReadOnly, RegistryAccess::ReadWrite}) {
    // POSIX record locks belong to the process, and closing any descriptor of a file drops all of
    // that process's locks on it. A view or an image read that closed its own descriptor could
    // thus silently give up the run's lock, which only an attempt from another process can reveal.
    ASSERT_TRUE(open_reapack_registry(resource.path(), access).has_value());
  }
  ASSERT_TRUE(reapack_registry_image(resource.path()).has_value());
  EXPECT_EQ(orvn::test::sqlite3_write_attempt(db), "locked");
  ASSERT_TRUE(registry_upsert_entry(run, spec("run.lua", {{"Scripts/run.lua", 1, 0}})).has_value());
  // The run has inserted its row, but another connection still counts the old number, as
  // uncommitted changes are invisible to it. The count goes up by one only after the commit.
  EXPECT_EQ(cli_int(db, "SELECT count(*) FROM entries"), entries);
  ASSERT_TRUE(commit_registry_run(run).has_value());
  EXPECT_EQ(cli_int(db, "SELECT count(*) FROM entries"), entries + 1);
  {
    // Can open for writing only because the commit released the lock. It writes the same package
    // with another file, so the rows the run kept from its first transaction are now out of date.
    auto other = open_registry_for_writing(resource.path());
    ASSERT_TRUE(other) << other.error().message();
    ASSERT_TRUE(registry_upsert_entry(*other, spec("run.lua", {{"Scripts/other.lua", 1, 0}})).has_value());
  }
  ASSERT_TRUE(begin_registry_run(run).has_value());
  auto found = find_registry_entry(run, "ReaTeam Scripts", "Items", "run.lua");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->files, (std::vector<RegistryFile>{{"Scripts/other.lua", 1, 0}}));
  ASSERT_TRUE(commit_registry_run(run).has_value());
  EXPECT_EQ(sqlite3_cli(db, "PRAGMA integrity_check;", "-readonly -list"), "ok\n");
}

// ---- the real registry of a REAPER installation ----

namespace {

// Shared by the real-data tests and never written to by them: those that write copy the database
// to a TempDir first, so the exact counts stay valid.
fs::path real_resource(const fs::path& realdata) { return realdata / "portable-win64"; }

}  // namespace

TEST(RegistryRealData, EntriesFilesAndOwnersEqualWhatSqlite3Reads) {
  ORVN_REQUIRE_REALDATA(realdata);
  const fs::path resource = real_resource(realdata);
  const fs::path db = db_of(resource);
  ReapackRegistry registry = open_ok(resource, RegistryAccess::ReadOnly);
  EXPECT_FALSE(registry.writable);

  const std::vector<RegistryEntry> expected = cli_entries(db);
  // The fixed counts keep the test from passing on an empty or wrong database, where two equally
  // short lists would compare equal.
  ASSERT_EQ(expected.size(), 1992u);
  auto entries = registry_entries_with_files(registry);
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  ASSERT_EQ(entries->size(), expected.size());
  std::size_t files = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // ASSERT stops at the first entry that differs, so one systematic mistake doesn't print almost
    // two thousand failures.
    ASSERT_EQ((*entries)[i], expected[i]) << "entry #" << i;
    files += expected[i].files.size();
  }
  EXPECT_EQ(files, 4222u);

  for (const RegistryEntry& e : expected) {
    auto found = find_registry_entry(registry, e.remote, e.category, e.package);
    ASSERT_TRUE(found && *found) << e.package;
    ASSERT_EQ(**found, e);
  }
  std::map<std::int64_t, const RegistryEntry*> by_id;
  for (const auto& e : expected) by_id[e.id] = &e;
  // Goes through the files table directly instead of the joined lists, so every row is asked for
  // its owner. by_id.at throws if a file names an entry that doesn't exist, so the real data must
  // hold no orphans.
  for (const Json& row : cli_rows(db, "SELECT f.path, f.entry FROM files f ORDER BY f.id")) {
    auto owner = registry_entry_owning_path(registry, row["path"].get<std::string>());
    ASSERT_TRUE(owner && *owner) << row["path"];
    ASSERT_EQ(**owner, *by_id.at(row["entry"])) << row["path"];
  }
}

TEST(RegistryRealData, ANewRegistryHasTheRealSchemaWordForWord) {
  ORVN_REQUIRE_REALDATA(realdata);
  TempDir resource;
  ASSERT_TRUE(open_ok(resource.path(), RegistryAccess::Create).writable);
  // sqlite_master keeps the text of each CREATE statement, so even a difference in spacing or
  // quoting inside it fails the comparison. The indexes SQLite makes for UNIQUE are listed there
  // too.
  const std::string schema = "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name";
  EXPECT_EQ(cli_rows(db_of(resource.path()), schema),
            cli_rows(db_of(real_resource(realdata)), schema));
  EXPECT_EQ(cli_int(db_of(real_resource(realdata)), "PRAGMA user_version"), 6);
}

// As a lone write or as a run's writes that keep the file rows in hand: the
// rows the connection answers stay what the file holds, refusals included.
void write_to_a_real_copy(const fs::path& realdata, bool run) {
  SCOPED_TRACE(run ? "a run's writes" : "a lone write");
  TempDir resource;
  const fs::path db = db_of(resource.path());
  fs::create_directories(db.parent_path());
  fs::copy_file(db_of(real_resource(realdata)), db);
  // copy_file carries over the source's permission bits, so a copy of a read-only original would
  // otherwise not be writable.
  fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write);
  ReapackRegistry registry = open_ok(resource.path(), RegistryAccess::ReadWrite);
  ASSERT_TRUE(registry.writable);
  if (run) {
    ASSERT_TRUE(begin_registry_run(registry).has_value());
  }

  // A model of the file that is changed along with each write and compared in full at the end.
  std::vector<RegistryEntry> expected = cli_entries(db);
  // Taken as a copy because the element is erased from the vector further down, while its fields
  // are still needed to put the package back.
  const RegistryEntry victim = expected[10];
  auto removed = registry_remove_entry(registry, victim.remote, victim.category, victim.package);
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ(**removed, victim);
  expected.erase(expected.begin() + 10);

  // Taking over a file of another real package is refused.
  const RegistryEntry& other = expected[20];
  // The first path is free and the second belongs to another entry, so the refusal must also keep
  // new.lua and Scripts/new.lua out. The final comparison would show either of them.
  EXPECT_EQ(error_of(registry_upsert_entry(
                registry, spec("new.lua", {{"Scripts/new.lua", 1, 0}, {other.files[0].path, 1, 0}}))),
            "registry: foreign path: " + other.files[0].path);

  // The same key and files as the removed entry, with only the version changed. Its paths are
  // accepted because the removal freed them, which in a run must hold before anything is
  // committed.
  RegSpec again{victim.remote, victim.category, victim.package, victim.desc, victim.type,
                "99.0",        victim.author,   victim.flags,   victim.files};
  auto put = registry_upsert_entry(registry, again);
  ASSERT_TRUE(put.has_value()) << put.error().message();
  EXPECT_FALSE(put->has_value());
  if (run) {
    // Has to come before the checks below, since the sqlite3 command sees nothing of an open
    // transaction.
    ASSERT_TRUE(commit_registry_run(registry).has_value());
  }
  RegistryEntry back = victim;
  back.version = "99.0";
  // Putting the package back is an insert, so it gets a new id. This is the largest in the table,
  // which is why the entry moves from index 10 to the end of the model.
  back.id = cli_int(db, "SELECT max(id) FROM entries");
  expected.push_back(back);
  EXPECT_EQ(cli_entries(db), expected);
  // The count is that of the original: the files taken out with the victim came back with it, and
  // the refused upsert left none.
  EXPECT_EQ(cli_int(db, "SELECT count(*) FROM files"), 4222);
  EXPECT_EQ(sqlite3_cli(db, "PRAGMA integrity_check; PRAGMA foreign_key_check;", "-readonly -list"),
            "ok\n");
  // Asks the connection that did the writing, so rows it kept in hand during a run are held
  // against the file as well.
  for (const RegistryEntry& entry : expected) {
    auto found = find_registry_entry(registry, entry.remote, entry.category, entry.package);
    ASSERT_TRUE(found && *found) << entry.package;
    EXPECT_EQ(**found, entry);
  }
}

TEST(RegistryRealData, WritesToACopyAreWhatSqlite3SeesAfterwards) {
  ORVN_REQUIRE_REALDATA(realdata);
  write_to_a_real_copy(realdata, false);
  write_to_a_real_copy(realdata, true);
}

TEST(RegistryRealData, WhatAKilledWriteLeftBesideACopyBlocksNoLaterWrite) {
  ORVN_REQUIRE_REALDATA(realdata);
  // Called for two fresh folders per leftover. The copy must be writable, as the child that gets
  // killed writes to it before the registry is opened.
  expect_leftovers_block_nothing([&](const fs::path& resource) {
    const fs::path db = db_of(resource);
    fs::create_directories(db.parent_path());
    fs::copy_file(db_of(real_resource(realdata)), db);
    fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write);
  });
}
