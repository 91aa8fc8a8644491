#include "registry/reapack_registry.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <tuple>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "manager/paths.hpp"

namespace orvn {

namespace fs = std::filesystem;

// Every entry's file rows with their row ids, each entry's in the path
// column's order. A write stages its entry's new rows, which join the index
// once the write's transaction commits.
struct RegistryFileIndex {
  struct Row {
    std::int64_t id = 0;
    bool blob = false;
    RegistryFile file;
  };
  std::unordered_map<std::int64_t, std::vector<Row>> by_entry;
  std::optional<std::pair<std::int64_t, std::vector<Row>>> staged;
  // The connection's data_version when the rows were read.
  std::int64_t data_version = 0;

  const std::vector<Row>& rows_of(std::int64_t entry) const {
    static const std::vector<Row> none;
    if (staged && staged->first == entry) return staged->second;
    const auto found = by_entry.find(entry);
    return found == by_entry.end() ? none : found->second;
  }
  void settle(bool committed) {
    if (committed && staged) {
      if (staged->second.empty()) by_entry.erase(staged->first);
      else by_entry[staged->first] = std::move(staged->second);
    }
    staged.reset();
  }
};

namespace {

// ReaPack's schema version; a file of any other version is read but never written.
constexpr std::int64_t kSchemaVersion = 6;
// REAPER's ReaPack may be writing the same file; wait this long for its lock.
constexpr int kBusyTimeoutMs = 1000;

// Written exactly as ReaPack writes them, so a file made here is one ReaPack made.
constexpr const char* kCreateSchema =
    "CREATE TABLE entries (  id INTEGER PRIMARY KEY,  remote TEXT NOT NULL,"
    "  category TEXT NOT NULL,  package TEXT NOT NULL,  desc TEXT NOT NULL,"
    "  type INTEGER NOT NULL,  version TEXT NOT NULL,  author TEXT NOT NULL,"
    "  flags INTEGER DEFAULT 0,  UNIQUE(remote, category, package));"
    "CREATE TABLE files (  id INTEGER PRIMARY KEY,  entry INTEGER NOT NULL,"
    "  path TEXT UNIQUE NOT NULL,  main INTEGER NOT NULL,  type INTEGER NOT NULL,"
    "  FOREIGN KEY(entry) REFERENCES entries(id));"
    "PRAGMA user_version = 6;";

constexpr std::string_view kAllEntries =
    "SELECT id, remote, category, package, desc, type, version, author, COALESCE(flags, 0) "
    "FROM entries ORDER BY id";
constexpr std::string_view kEntryByName =
    "SELECT id, remote, category, package, desc, type, version, author, COALESCE(flags, 0) "
    "FROM entries WHERE remote = ?1 AND category = ?2 AND package = ?3 LIMIT 1";
constexpr std::string_view kEntryOwningPath =
    "SELECT e.id, e.remote, e.category, e.package, e.desc, e.type, e.version, e.author, "
    "COALESCE(e.flags, 0) FROM entries e JOIN files f ON f.entry = e.id WHERE f.path = ?1 LIMIT 1";
constexpr std::string_view kFilesOfEntry =
    "SELECT path, main, type FROM files WHERE entry = ?1 ORDER BY path";
// The files table has no index on `entry`, so asking entry by entry scans it once per
// entry (seconds on a registry of a few thousand packages); all entries' files come
// from one scan instead. Read in table order and sorted here: SQLite's sort of the
// whole table cost more than the rest of the read.
constexpr std::string_view kAllFiles =
    "SELECT entry, path, main, type, typeof(path) = 'blob', id FROM files";
constexpr std::string_view kDeleteFileRow = "DELETE FROM files WHERE id = ?1";
constexpr std::string_view kOwnerOfPath = "SELECT entry FROM files WHERE path = ?1";
constexpr std::string_view kUpdateEntry =
    "UPDATE entries SET desc = ?1, type = ?2, version = ?3, author = ?4, flags = ?5 WHERE id = ?6";
constexpr std::string_view kInsertEntry =
    "INSERT INTO entries(remote, category, package, desc, type, version, author, flags) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kInsertFile =
    "INSERT INTO files(entry, path, main, type) VALUES(?1, ?2, ?3, ?4)";
constexpr std::string_view kDeleteFiles = "DELETE FROM files WHERE entry = ?1";
constexpr std::string_view kDeleteEntry = "DELETE FROM entries WHERE id = ?1";

template <class T>
Result<T> checked(sql::Outcome<T> outcome) {
  if (!outcome) return fail(registry_error(outcome.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*outcome);
  }
}

template <class... Values>
Result<sql::Statement> prepared(sql::Connection& connection, std::string_view text,
                                const Values&... values) {
  auto statement = checked(connection.prepare(text));
  if (statement) statement->bind(values...);
  return statement;
}

// Runs a statement that returns no rows.
template <class... Values>
Status run(sql::Connection& connection, std::string_view text, const Values&... values) {
  auto statement = prepared(connection, text, values...);
  if (!statement) return fail(statement.error());
  if (auto done = checked(statement->step()); !done) return fail(done.error());
  return {};
}

void roll_back(sql::Connection& connection) {
  // Its own failure changes nothing: closing the connection rolls back as well.
  if (connection.in_transaction()) (void)connection.exec("ROLLBACK");
}

// `body` inside a savepoint of the run's open transaction: a failure takes
// back its own writes alone, and what it wrote is committed with the run's.
template <class Body>
auto in_savepoint(sql::Connection& connection, Body&& body) -> decltype(body()) {
  if (auto begun = connection.exec("SAVEPOINT step"); !begun) return fail(registry_error(begun.error()));
  auto result = body();
  if (result) {
    auto released = connection.exec("RELEASE step");
    if (released) return result;
    result = fail(registry_error(released.error()));
  }
  // After some failures SQLite has rolled the whole transaction back already.
  if (connection.in_transaction()) (void)connection.exec("ROLLBACK TO step; RELEASE step");
  return result;
}

// `body` inside one immediate transaction: the write lock is taken at the start, and
// any failure, the commit's included, leaves the database as it was. Inside a
// run's open transaction it is a savepoint of that.
template <class Body>
auto in_immediate_transaction(sql::Connection& connection, Body&& body) -> decltype(body()) {
  if (connection.in_transaction()) return in_savepoint(connection, std::forward<Body>(body));
  if (auto begun = connection.exec("BEGIN IMMEDIATE"); !begun) {
    return fail(registry_error(begun.error()));
  }
  auto result = body();
  if (!result) {
    roll_back(connection);
    return result;
  }
  auto committed = connection.exec("COMMIT");
  roll_back(connection);
  if (!committed) return fail(registry_error(committed.error()));
  return result;
}

RegistryEntry entry_of_row(const sql::Statement& row) {
  return RegistryEntry{.id = row.integer(0),
                       .remote = row.text(1),
                       .category = row.text(2),
                       .package = row.text(3),
                       .desc = row.text(4),
                       .type = row.integer(5),
                       .version = row.text(6),
                       .author = row.text(7),
                       .flags = row.integer(8),
                       .files = {}};
}

// The first entry the query yields, with its files.
template <class... Values>
Result<std::optional<RegistryEntry>> first_entry(ReapackRegistry& registry, std::string_view text,
                                                 const Values&... values) {
  auto query = prepared(registry.connection, text, values...);
  if (!query) return fail(query.error());
  auto row = checked(query->step());
  if (!row) return fail(row.error());
  if (!*row) return std::nullopt;
  RegistryEntry entry = entry_of_row(*query);
  auto files = registry_files_of(registry, entry.id);
  if (!files) return fail(files.error());
  entry.files = std::move(*files);
  return entry;
}

// The SQLite failure itself, so that a caller can tell a lock held elsewhere apart.
sql::Outcome<std::int64_t> single_integer(sql::Connection& connection, std::string_view text) {
  auto query = connection.prepare(text);
  if (!query) return std::unexpected(std::move(query.error()));
  auto row = query->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row ? query->integer(0) : 0;
}

constexpr std::string_view kUserVersion = "PRAGMA user_version";
constexpr std::string_view kTableCount = "SELECT count(*) FROM sqlite_master";

// Busy or locked: another connection holds the database.
bool held_elsewhere(const sql::Failure& failure) {
  return failure.code == SQLITE_BUSY || failure.code == SQLITE_LOCKED;
}

bool surely_missing(const fs::path& path) {
  std::error_code ec;
  return !fs::exists(path, ec) && !ec;
}

bool missing_or_empty(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? surely_missing(path) : size == 0;
}

// After a crash inside a write (ReaPack in REAPER, or our executor) the file
// has a hot journal, which SQLite must roll back before anything is read; a
// read-only connection cannot, and the reads then see a half-written file.
bool may_recover(const fs::path& db_path) {
  return ::access(db_path.c_str(), W_OK) == 0 &&
         ::access(db_path.parent_path().c_str(), W_OK) == 0;
}

int open_flags(RegistryAccess access, const fs::path& db_path) {
  // Never SQLITE_OPEN_CREATE unless creating: the open itself then is the existence
  // test, so a file that vanishes after a check is not made anew.
  switch (access) {
    case RegistryAccess::ReadOnly:
      return (may_recover(db_path) ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) |
             SQLITE_OPEN_NOMUTEX;
    // The registry's own name is absolute, never a URI; a file a restore
    // attaches beside it is named by one that opens it read-only.
    case RegistryAccess::ReadWrite: return SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    case RegistryAccess::Create:
      return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  }
  return SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
}

// Gives a blank database ReaPack's schema in one transaction, so no half-made file
// (tables without a version) is ever left behind. False when another writer got there first.
Result<bool> create_schema_if_blank(sql::Connection& connection) {
  return in_immediate_transaction(connection, [&]() -> Result<bool> {
    auto tables = checked(single_integer(connection, kTableCount));
    if (!tables) return fail(tables.error());
    auto version = registry_user_version(connection);
    if (!version) return fail(version.error());
    if (*tables != 0 || *version != 0) return false;
    if (auto made = checked(connection.exec(kCreateSchema)); !made) return fail(made.error());
    return true;
  });
}

bool looks_blank(sql::Connection& connection) {
  auto tables = single_integer(connection, kTableCount);
  auto version = single_integer(connection, kUserVersion);
  return tables && version && *tables == 0 && *version == 0;
}

// Whether a write can go through now. A journal left beside the file is SQLite's
// to settle, not a reason to refuse: the first read rolls back a hot one (SQLite
// takes it for hot only when no live connection holds the write lock, so it is a
// dead writer's) and passes over an empty or zeroed one, which the next write
// reuses and deletes. A live writer shows as a lock, met by the read or the probe.
Status settle_writable(ReapackRegistry& registry, RegistryAccess access) {
  auto version = single_integer(registry.connection, kUserVersion);
  if (!version && access != RegistryAccess::ReadOnly && held_elsewhere(version.error())) {
    registry.in_use = true;
    return {};
  }
  if (!version) return fail(registry_error(version.error()));
  if (*version != kSchemaVersion) {
    return checked(registry.connection.exec("PRAGMA query_only = 1"));
  }
  // A file SQLite could only open read-only (write-protected) would fail every write.
  if (access == RegistryAccess::ReadOnly || registry.connection.read_only()) return {};
  registry.in_use = !registry_write_probe(registry.connection);
  registry.writable = !registry.in_use;
  return {};
}

// The first path that `files` lists twice.
std::optional<std::string_view> first_repeated_path(const std::vector<RegFile>& files) {
  std::unordered_set<std::string_view> seen;
  for (const RegFile& file : files) {
    if (!seen.insert(file.path).second) return file.path;
  }
  return std::nullopt;
}

CoreError foreign_path(std::string_view path) {
  return CoreError::registry("foreign path: " + std::string(path));
}

// Every path of `spec` is unowned or owned by `existing` already.
Status check_paths_free(sql::Connection& connection, const RegSpec& spec,
                        const std::optional<RegistryEntry>& existing) {
  auto owner = prepared(connection, kOwnerOfPath);
  if (!owner) return fail(owner.error());
  for (const RegFile& file : spec.files) {
    owner->reset();
    owner->bind(file.path);
    auto row = checked(owner->step());
    if (!row) return fail(row.error());
    if (*row && (!existing || owner->integer(0) != existing->id)) {
      return fail(foreign_path(file.path));
    }
  }
  return {};
}

// The id of the entry row written for `spec`.
Result<std::int64_t> write_entry_row(sql::Connection& connection, const RegSpec& spec,
                                     const std::optional<RegistryEntry>& existing) {
  if (existing) {
    // Flag bits that ReaPack set (such as a pin) survive an update by this program.
    auto updated = run(connection, kUpdateEntry, spec.desc, spec.kind, spec.version, spec.author,
                       existing->flags | spec.flags, existing->id);
    if (!updated) return fail(updated.error());
    return existing->id;
  }
  auto inserted = run(connection, kInsertEntry, spec.remote, spec.category, spec.package,
                      spec.desc, spec.kind, spec.version, spec.author, spec.flags);
  if (!inserted) return fail(inserted.error());
  return connection.last_insert_rowid();
}

// SQLite's order of the path column: text before blobs (which ReaPack never
// writes), each by its bytes, as std::string compares them.
void sort_as_the_path_column(std::vector<RegistryFileIndex::Row>& rows) {
  std::ranges::sort(rows, [](const auto& a, const auto& b) {
    return std::tie(a.blob, a.file.path) < std::tie(b.blob, b.file.path);
  });
}

using FileRowsByEntry = std::unordered_map<std::int64_t, std::vector<RegistryFileIndex::Row>>;

// Every file row by its entry, each entry's in the path column's order, from
// one scan of the table (kAllFiles).
Result<FileRowsByEntry> read_file_rows(sql::Connection& connection) {
  auto files = prepared(connection, kAllFiles);
  if (!files) return fail(files.error());
  FileRowsByEntry by_entry;
  for (;;) {
    auto row = checked(files->step());
    if (!row) return fail(row.error());
    if (!*row) break;
    by_entry[files->integer(0)].push_back(
        {files->integer(5), files->integer(4) != 0, RegistryFile{files->text(1), files->integer(2), files->integer(3)}});
  }
  for (auto& [entry, rows] : by_entry) sort_as_the_path_column(rows);
  return by_entry;
}

// The entry's file rows go: found by their ids where the run keeps them,
// else by the entry (a read of the whole table).
Status delete_file_rows(ReapackRegistry& registry, std::int64_t entry_id) {
  if (!registry.file_index) return run(registry.connection, kDeleteFiles, entry_id);
  for (const auto& row : registry.file_index->rows_of(entry_id)) {
    if (auto deleted = run(registry.connection, kDeleteFileRow, row.id); !deleted) return deleted;
  }
  return {};
}

Status replace_file_rows(ReapackRegistry& registry, std::int64_t entry_id, const std::vector<RegFile>& files) {
  if (auto cleared = delete_file_rows(registry, entry_id); !cleared) return cleared;
  auto insert = prepared(registry.connection, kInsertFile);
  if (!insert) return fail(insert.error());
  std::vector<RegistryFileIndex::Row> rows;
  for (const RegFile& file : files) {
    insert->reset();
    insert->bind(entry_id, file.path, file.main, file.type);
    auto done = insert->step();
    if (!done && done.error().code == SQLITE_CONSTRAINT) return fail(foreign_path(file.path));
    if (!done) return fail(registry_error(done.error()));
    rows.push_back({registry.connection.last_insert_rowid(), false, file});
  }
  if (registry.file_index) {
    sort_as_the_path_column(rows);
    registry.file_index->staged.emplace(entry_id, std::move(rows));
  }
  return {};
}

Result<std::optional<RegistryEntry>> upsert_in_transaction(ReapackRegistry& registry,
                                                           const RegSpec& spec) {
  if (auto repeated = first_repeated_path(spec.files)) {
    return fail(CoreError::registry("duplicate path: " + std::string(*repeated)));
  }
  auto existing = find_registry_entry(registry, spec.remote, spec.category, spec.package);
  if (!existing) return fail(existing.error());
  if (auto free = check_paths_free(registry.connection, spec, *existing); !free) {
    return fail(free.error());
  }
  auto entry_id = write_entry_row(registry.connection, spec, *existing);
  if (!entry_id) return fail(entry_id.error());
  if (auto rows = replace_file_rows(registry, *entry_id, spec.files); !rows) {
    return fail(rows.error());
  }
  return existing;
}

Result<std::optional<RegistryEntry>> remove_in_transaction(ReapackRegistry& registry,
                                                           std::string_view remote,
                                                           std::string_view category,
                                                           std::string_view package) {
  auto existing = find_registry_entry(registry, remote, category, package);
  if (!existing || !*existing) return existing;
  // Files first: foreign keys are enforced.
  if (auto files = delete_file_rows(registry, (*existing)->id); !files) return fail(files.error());
  if (registry.file_index) registry.file_index->staged.emplace((*existing)->id, std::vector<RegistryFileIndex::Row>());
  if (auto entry = run(registry.connection, kDeleteEntry, (*existing)->id); !entry) {
    return fail(entry.error());
  }
  return existing;
}

// Absolute, because this SQLite reads a name beginning with "file:" as a URI whose
// query could pick another mode or file.
Result<fs::path> registry_file(const fs::path& resource_dir) {
  std::error_code ec;
  fs::path db_path = fs::absolute(reapack_registry_path(resource_dir), ec);
  if (ec) return fail(CoreError::io(display_path(resource_dir), ec));
  if (auto clean = check_no_nul(db_path); !clean) return fail(clean.error());
  return db_path;
}

// Nothing when there is no file and `access` is not Create (then no file is made).
Result<std::optional<sql::Connection>> open_connection(const fs::path& db_path, RegistryAccess access) {
  // SQLite opens whatever stands at the name in blocking mode, so a named pipe
  // there would stall the caller for ever; only a regular file goes on. The
  // look keeps the locks another connection of this process holds.
  if (auto regular = regular_file_present(db_path); !regular && !surely_missing(db_path)) {
    return fail(regular.error());
  }
  auto opened = sql::Connection::open(db_path.string(), open_flags(access, db_path));
  if (!opened) {
    if (access != RegistryAccess::Create && surely_missing(db_path)) return std::nullopt;
    return fail(registry_error(opened.error()));
  }
  opened->set_busy_timeout(kBusyTimeoutMs);
  return std::move(*opened);
}

Status make_parent_folder(const fs::path& db_path) {
  std::error_code ec;
  fs::create_directories(db_path.parent_path(), ec);
  if (ec) return fail(CoreError::io(display_path(db_path.parent_path()), ec));
  return {};
}

}  // namespace

CoreError registry_error(const sql::Failure& failure) {
  if (held_elsewhere(failure)) {
    return CoreError::registry("locked");
  }
  return CoreError::registry(failure.text);
}

Result<std::int64_t> registry_user_version(sql::Connection& connection) {
  return checked(single_integer(connection, kUserVersion));
}

bool registry_write_probe(sql::Connection& connection) {
  auto probed = connection.exec("BEGIN IMMEDIATE; ROLLBACK;");
  roll_back(connection);
  return probed || !held_elsewhere(probed.error());
}

fs::path reapack_registry_path(const fs::path& resource_dir) {
  return resource_dir / "ReaPack" / "registry.db";
}

std::vector<fs::path> sqlite_side_files(const fs::path& db) {
  std::vector<fs::path> files;
  for (const char* suffix : {"-journal", "-wal", "-shm"}) files.push_back(fs::path(db) += suffix);
  return files;
}

std::vector<fs::path> registry_side_files(const fs::path& resource_dir) {
  return sqlite_side_files(reapack_registry_path(resource_dir));
}

bool is_registry_side_file(const fs::path& resource_dir, const fs::path& path) {
  const std::vector<fs::path> side = registry_side_files(resource_dir);
  return std::ranges::find(side, path) != side.end();
}

Result<std::optional<ReapackRegistry>> open_reapack_registry(const fs::path& resource_dir,
                                                             RegistryAccess access) {
  auto db_path = registry_file(resource_dir);
  if (!db_path) return fail(std::move(db_path.error()));
  const bool creating = access == RegistryAccess::Create;
  const bool fresh = creating && missing_or_empty(*db_path);
  if (fresh) {
    if (auto made = make_parent_folder(*db_path); !made) return fail(made.error());
  }
  auto connection = open_connection(*db_path, access);
  if (!connection) return fail(std::move(connection.error()));
  if (!*connection) return std::nullopt;
  ReapackRegistry registry{std::move(**connection), false};
  if (auto keys = checked(registry.connection.exec("PRAGMA foreign_keys = 1")); !keys) {
    return fail(keys.error());
  }

  // A file left with no tables and no version (its maker was killed before the
  // schema's transaction) is as blank as a new one; read-only it would stay so.
  if (fresh || (creating && looks_blank(registry.connection))) {
    auto made = create_schema_if_blank(registry.connection);
    if (!made) return fail(made.error());
    if (*made) {
      registry.writable = true;
      return registry;
    }
  }
  if (auto settled = settle_writable(registry, access); !settled) return fail(settled.error());
  return registry;
}

namespace {

// The registry file's connection, nothing when there is none; never made.
Result<std::optional<sql::Connection>> open_existing(const fs::path& resource_dir, RegistryAccess access) {
  auto db_path = registry_file(resource_dir);
  if (!db_path) return fail(std::move(db_path.error()));
  return open_connection(*db_path, access);
}

// A file SQLite does not read as a database, which no SQLite writer holds.
bool not_a_database(const sql::Failure& failure) {
  return failure.code == SQLITE_NOTADB || failure.code == SQLITE_CORRUPT;
}

// The schema an archived registry is attached as; never outside text.
constexpr std::string_view kIncoming = "incoming";

// A path as a URI that opens its file read-only. An absolute path follows an
// empty authority, so a path that begins with two slashes is no host.
std::string read_only_uri(const fs::path& file) {
  constexpr std::string_view hex = "0123456789ABCDEF";
  std::string uri = file.native().starts_with('/') ? "file://" : "file:";
  for (const char c : file.native()) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '/' || c == '.' || c == '-' || c == '_') {
      uri += c;
    } else {
      uri += {'%', hex[byte >> 4], hex[byte & 0xF]};
    }
  }
  return uri + "?mode=ro";
}

// Read-only, the incoming file takes no part in the held transaction's
// writes: its commit is the registry's alone, with no journal across two
// databases beside the registry.
sql::Outcome<void> attach_incoming(sql::Connection& held, const fs::path& incoming) {
  auto attach = held.prepare("ATTACH ?1 AS incoming");
  if (!attach) return std::unexpected(std::move(attach.error()));
  attach->bind(read_only_uri(incoming));
  auto done = attach->step();
  if (!done) return std::unexpected(std::move(done.error()));
  if (!held.read_only("incoming")) return std::unexpected(sql::Failure{SQLITE_ERROR, "the archive's registry is not read-only"});
  return {};
}

// Why an incoming file could not be attached: SQLite copies text only
// between databases of one encoding, which a database keeps for good.
std::string attach_refusal(sql::Connection& held, const fs::path& incoming, const sql::Failure& failure) {
  auto live = held.prepare("PRAGMA main.encoding");
  auto archived = sql::Connection::open(incoming.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!live || !archived || !live->step().value_or(false)) return failure.text;
  auto theirs = archived->prepare("PRAGMA encoding");
  if (!theirs || !theirs->step().value_or(false) || theirs->text(0) == live->text(0)) return failure.text;
  return "the archive's registry is encoded in " + theirs->text(0) + ", the installation's in " + live->text(0);
}

// SQLite's quick check of `schema` ("main" or kIncoming): "ok", or the first
// fault it found.
sql::Outcome<std::string> integrity_verdict(sql::Connection& connection, std::string_view schema) {
  auto check = connection.prepare("PRAGMA " + std::string(schema) + ".quick_check(1)");
  if (!check) return std::unexpected(std::move(check.error()));
  auto row = check->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row ? check->text(0) : std::string("ok");
}

// An object of a database's schema, as its sqlite_master lists it.
struct SchemaObject {
  std::string type;
  std::string name;
  std::string table;
  std::optional<std::string> sql;  // none for what SQLite makes itself (an index of a UNIQUE)
  auto operator<=>(const SchemaObject&) const = default;
};

// Every object of `schema` ("main" or kIncoming), in the order they were made.
Result<std::vector<SchemaObject>> schema_objects(sql::Connection& connection, std::string_view schema) {
  auto rows = prepared(connection, "SELECT type, name, tbl_name, sql, sql IS NULL FROM " + std::string(schema) +
                                       ".sqlite_master ORDER BY rowid");
  if (!rows) return fail(rows.error());
  std::vector<SchemaObject> objects;
  for (;;) {
    auto row = checked(rows->step());
    if (!row) return fail(row.error());
    if (!*row) return objects;
    SchemaObject object{rows->text(0), rows->text(1), rows->text(2), std::nullopt};
    if (rows->integer(4) == 0) object.sql = rows->text(3);
    objects.push_back(std::move(object));
  }
}

// A name as an SQL identifier, whatever characters it holds.
std::string sql_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// The names SQLite keeps for its own tables, which no CREATE can make.
bool internal_name(std::string_view name) {
  constexpr std::string_view prefix = "sqlite_";
  return name.size() >= prefix.size() &&
         std::ranges::equal(name.substr(0, prefix.size()), prefix,
                            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

bool statistics_table(std::string_view name) { return internal_name(name) && name.substr(7).starts_with("stat"); }

bool virtual_table(const SchemaObject& object) {
  return object.sql && object.sql->starts_with("CREATE VIRTUAL TABLE ");
}

Result<bool> exists_in_main(sql::Connection& connection, const SchemaObject& object) {
  auto found = prepared(connection, "SELECT 1 FROM main.sqlite_master WHERE type = ?1 AND name = ?2",
                        object.type, object.name);
  if (!found) return fail(found.error());
  return checked(found->step());
}

Status run_text(sql::Connection& connection, const std::string& text) { return checked(connection.exec(text.c_str())); }

// Makes an object as the incoming file's schema gives it. SQLite reads a
// schema only where each object's text begins with a CREATE statement, and
// runs the first statement of a text alone; a text that holds more than it
// made is caught by check_same_schema.
Status make_object(sql::Connection& connection, const SchemaObject& object) {
  if (internal_name(object.name)) {
    // The statistics tables come from ANALYZE alone; their rows are copied next.
    if (statistics_table(object.name) && object.type == "table") return run_text(connection, "ANALYZE main.sqlite_master");
    return {};
  }
  if (!object.sql) return {};
  auto statement = checked(connection.prepare(*object.sql));
  if (!statement) return fail(statement.error());
  if (auto made = checked(statement->step()); !made) return fail(made.error());
  return {};
}

// Takes away every table and view of the live registry (their indexes and
// triggers go with them) and the counters of AUTOINCREMENT, which SQLite
// never lets go.
Status clear_main(sql::Connection& connection, const std::vector<SchemaObject>& live) {
  for (const SchemaObject& object : live) {
    if (object.type != "view" && object.type != "table") continue;
    if (internal_name(object.name) && !statistics_table(object.name)) continue;
    // A virtual table takes its own tables with it.
    const std::string drop = object.type == "view" ? "DROP VIEW IF EXISTS main." : "DROP TABLE IF EXISTS main.";
    if (auto dropped = run_text(connection, drop + sql_identifier(object.name)); !dropped) return dropped;
  }
  auto counters = exists_in_main(connection, {"table", "sqlite_sequence", "", std::nullopt});
  if (!counters) return fail(counters.error());
  return *counters ? run_text(connection, "DELETE FROM main.sqlite_sequence") : Status{};
}

// The tables first, each with the incoming rows, then what refers to them:
// indexes, views and triggers, which so fire on none of the copied rows.
Status fill_main(sql::Connection& connection, const std::vector<SchemaObject>& incoming) {
  for (const bool tables : {true, false}) {
    for (const SchemaObject& object : incoming) {
      if ((object.type == "table") != tables) continue;
      auto present = exists_in_main(connection, object);
      if (!present) return fail(present.error());
      if (!*present) {
        if (auto made = make_object(connection, object); !made) return made;
      }
      // A virtual table's rows are in its own tables, copied as any other.
      if (!tables || virtual_table(object)) continue;
      const std::string name = sql_identifier(object.name);
      if (auto copied = run_text(connection, "DELETE FROM main." + name + "; INSERT INTO main." + name +
                                                 " SELECT * FROM incoming." + name);
          !copied) {
        return copied;
      }
    }
  }
  return {};
}

// The live registry holds exactly the incoming file's objects, the counter
// table SQLite keeps for good aside.
Status check_same_schema(sql::Connection& connection, std::vector<SchemaObject> incoming) {
  auto live = schema_objects(connection, "main");
  if (!live) return fail(live.error());
  const auto counters = [](const SchemaObject& o) { return o.type == "table" && o.name == "sqlite_sequence"; };
  if (std::ranges::none_of(incoming, counters)) std::erase_if(*live, counters);
  std::ranges::sort(*live);
  std::ranges::sort(incoming);
  if (*live == incoming) return {};
  return fail(CoreError::registry("the archive's registry could not be copied as it is"));
}

// The copy itself, inside the held transaction.
Status copy_into_main(sql::Connection& held) {
  auto live = schema_objects(held, "main");
  if (!live) return fail(live.error());
  auto incoming = schema_objects(held, kIncoming);
  if (!incoming) return fail(incoming.error());
  auto version = checked(single_integer(held, "PRAGMA incoming.user_version"));
  if (!version) return fail(version.error());
  if (auto cleared = clear_main(held, *live); !cleared) return cleared;
  if (auto filled = fill_main(held, *incoming); !filled) return filled;
  if (auto set = run_text(held, "PRAGMA main.user_version = " + std::to_string(*version)); !set) return set;
  return check_same_schema(held, std::move(*incoming));
}

}  // namespace

Result<std::optional<std::string>> reapack_registry_image(const fs::path& resource_dir) {
  auto connection = open_existing(resource_dir, RegistryAccess::ReadOnly);
  if (!connection) return fail(std::move(connection.error()));
  if (!*connection) return std::nullopt;
  auto image = (*connection)->image();
  if (image) return std::move(*image);
  if (not_a_database(image.error())) return std::nullopt;
  return fail(registry_error(image.error()));
}

Result<std::optional<RegistryWriteLock>> hold_registry_write_lock(const fs::path& resource_dir,
                                                                   const fs::path& incoming) {
  auto connection = open_existing(resource_dir, RegistryAccess::ReadWrite);
  if (!connection) return fail(std::move(connection.error()));
  if (!*connection) return std::nullopt;
  RegistryWriteLock held{std::move(**connection), {}};
  // Another program's write lock is met by whichever step first reads the
  // file: a write of its own, or a commit, which shuts out readers as well.
  const auto refused = [](const sql::Failure& failure) -> Result<std::optional<RegistryWriteLock>> {
    if (held_elsewhere(failure)) return fail(CoreError::registry(std::string(kRegistryInUse)));
    if (not_a_database(failure)) return std::nullopt;
    return fail(registry_error(failure));
  };
  // A copy drops and makes tables whatever other tables refer to them; its
  // commit reaches the disk whole; and its pages stay in memory until then,
  // where a spill into the file would shut out every reader of the registry
  // for the rest of the caller's work.
  auto set = held.connection.exec("PRAGMA foreign_keys = 0; PRAGMA synchronous = FULL; PRAGMA cache_size = -65536");
  if (!set) return refused(set.error());
  if (!incoming.empty()) {
    if (auto clean = check_no_nul(incoming); !clean) return fail(clean.error());
    auto attached = attach_incoming(held.connection, incoming);
    // The incoming file was found whole, so a file that is no database is the live one.
    if (!attached && (held_elsewhere(attached.error()) || not_a_database(attached.error()))) {
      return refused(attached.error());
    }
    if (!attached) held.incoming_refused = attach_refusal(held.connection, incoming, attached.error());
  }
  if (auto begun = held.connection.exec("BEGIN IMMEDIATE"); !begun) return refused(begun.error());
  return held;
}

Status prepare_incoming_registry(const fs::path& file) {
  if (auto clean = check_no_nul(file); !clean) return clean;
  auto opened = sql::Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!opened) return fail(registry_error(opened.error()));
  // A file in write-ahead mode, as a registry ReaPack keeps so may be, would
  // get a log and its index beside it once attached.
  if (auto mode = opened->exec("PRAGMA journal_mode = DELETE"); !mode) return fail(registry_error(mode.error()));
  auto verdict = integrity_verdict(*opened, "main");
  if (!verdict) return fail(registry_error(verdict.error()));
  if (*verdict != "ok") return fail(CoreError::registry("the archive's registry is damaged: " + *verdict));
  return {};
}

Result<RegistryCopy> copy_incoming_registry(sql::Connection& held) {
  if (!held.in_transaction()) return fail(CoreError::registry("the registry's write lock was lost"));
  // A copy reads and writes the pages of the tables alone: damage elsewhere
  // in the file (its list of free pages, its size) would stay in it.
  auto live = integrity_verdict(held, "main");
  if (live ? *live != "ok" : not_a_database(live.error())) return RegistryCopy::LiveDamaged;
  if (!live) return fail(registry_error(live.error()));
  Status copied = in_savepoint(held, [&] { return copy_into_main(held); });
  // Some failures (a full disk) make SQLite roll the whole transaction
  // back, its lock with it: taken again for the rest of the caller's work.
  if (!held.in_transaction()) (void)held.exec("BEGIN IMMEDIATE");
  if (copied) return RegistryCopy::Copied;
  return fail(std::move(copied.error()));
}

Status commit_held_registry(sql::Connection& held) {
  if (!held.in_transaction()) return fail(CoreError::registry("the registry's write lock was lost"));
  auto done = held.exec("COMMIT");
  if (done) return {};
  roll_back(held);
  return fail(registry_error(done.error()));
}

Result<std::vector<RegistryFile>> registry_files_of(ReapackRegistry& registry,
                                                    std::int64_t entry_id) {
  std::vector<RegistryFile> out;
  if (registry.file_index) {
    for (const auto& row : registry.file_index->rows_of(entry_id)) out.push_back(row.file);
    return out;
  }
  auto files = prepared(registry.connection, kFilesOfEntry, entry_id);
  if (!files) return fail(files.error());
  for (;;) {
    auto row = checked(files->step());
    if (!row) return fail(row.error());
    if (!*row) return out;
    out.push_back(RegistryFile{files->text(0), files->integer(1), files->integer(2)});
  }
}

Result<std::vector<RegistryEntry>> registry_entries_with_files(ReapackRegistry& registry) {
  auto entries = prepared(registry.connection, kAllEntries);
  if (!entries) return fail(entries.error());
  std::vector<RegistryEntry> out;
  for (;;) {
    auto row = checked(entries->step());
    if (!row) return fail(row.error());
    if (!*row) break;
    out.push_back(entry_of_row(*entries));
  }
  // A row of no entry is passed over.
  auto rows = read_file_rows(registry.connection);
  if (!rows) return fail(rows.error());
  for (RegistryEntry& entry : out) {
    const auto found = rows->find(entry.id);
    if (found == rows->end()) continue;
    for (auto& row : found->second) entry.files.push_back(std::move(row.file));
  }
  return out;
}

Result<std::optional<RegistryEntry>> find_registry_entry(ReapackRegistry& registry,
                                                         std::string_view remote,
                                                         std::string_view category,
                                                         std::string_view package) {
  return first_entry(registry, kEntryByName, remote, category, package);
}

Result<std::optional<RegistryEntry>> registry_entry_owning_path(ReapackRegistry& registry,
                                                                std::string_view path) {
  return first_entry(registry, kEntryOwningPath, path);
}

Result<std::optional<RegistryEntry>> registry_upsert_entry(ReapackRegistry& registry,
                                                           const RegSpec& spec,
                                                           const RegistryCommit& before_commit) {
  if (!registry.writable) return fail(CoreError::registry("read-only"));
  auto written = in_immediate_transaction(registry.connection, [&]() -> Result<std::optional<RegistryEntry>> {
    auto before = upsert_in_transaction(registry, spec);
    if (!before || !before_commit) return before;
    auto after = find_registry_entry(registry, spec.remote, spec.category, spec.package);
    if (!after) return fail(std::move(after.error()));
    if (auto ready = before_commit(*before, *after); !ready) return fail(std::move(ready.error()));
    return before;
  });
  if (registry.file_index) registry.file_index->settle(written.has_value());
  return written;
}

Result<std::optional<RegistryEntry>> registry_remove_entry(ReapackRegistry& registry,
                                                           std::string_view remote,
                                                           std::string_view category,
                                                           std::string_view package,
                                                           const RegistryCommit& before_commit) {
  if (!registry.writable) return fail(CoreError::registry("read-only"));
  auto removed = in_immediate_transaction(registry.connection, [&]() -> Result<std::optional<RegistryEntry>> {
    auto entry = remove_in_transaction(registry, remote, category, package);
    if (!entry || !*entry || !before_commit) return entry;
    if (auto ready = before_commit(*entry, std::nullopt); !ready) return fail(std::move(ready.error()));
    return entry;
  });
  if (registry.file_index) registry.file_index->settle(removed.has_value());
  return removed;
}

Status begin_registry_run(ReapackRegistry& registry) {
  if (registry.run_open) {
    if (registry.connection.in_transaction()) return {};
    return fail(CoreError::registry("the run's registry writes were rolled back"));
  }
  // registry.db is another program's file: the run's commits reach the
  // disk whole, whatever this build's SQLite defaults to.
  if (auto synced = registry.connection.exec("PRAGMA synchronous = FULL"); !synced) {
    return fail(registry_error(synced.error()));
  }
  if (auto begun = registry.connection.exec("BEGIN IMMEDIATE"); !begun) return fail(registry_error(begun.error()));
  // The rows kept in hand stay right while no other connection committed.
  auto version = checked(single_integer(registry.connection, "PRAGMA data_version"));
  if (!version) {
    roll_back(registry.connection);
    return fail(version.error());
  }
  if (!registry.file_index || *version != registry.file_index->data_version) {
    auto rows = read_file_rows(registry.connection);
    if (!rows) {
      roll_back(registry.connection);
      return fail(rows.error());
    }
    auto index = std::make_shared<RegistryFileIndex>();
    index->by_entry = std::move(*rows);
    index->data_version = *version;
    registry.file_index = std::move(index);
  }
  registry.run_open = true;
  return {};
}

Status commit_registry_run(ReapackRegistry& registry, const std::function<Status()>& ready) {
  if (!registry.run_open) return {};
  registry.run_open = false;
  if (!registry.connection.in_transaction()) {
    registry.file_index.reset();
    return fail(CoreError::registry("the run's registry writes were rolled back"));
  }
  Status committed = ready ? ready() : Status{};
  if (committed) {
    auto done = registry.connection.exec("COMMIT");
    if (done) return {};
    committed = fail(registry_error(done.error()));
  }
  roll_back(registry.connection);
  // The rows kept in hand hold what was rolled back.
  registry.file_index.reset();
  return committed;
}

}  // namespace orvn
