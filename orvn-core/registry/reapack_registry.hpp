// ReaPack's registry database (`ReaPack/registry.db` in a resource folder):
// which package ReaPack installed, in which version, and which files it owns.
// A registry is opened for one operation and closed when it is dropped;
// REAPER may have the same file open, so nothing is held across operations
// but a run's own transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/error.hpp"
#include "manager/regspec.hpp"
#include "registry/sqlite.hpp"

namespace orvn {

// A `files` row reads back as the triple a writer hands in.
using RegistryFile = RegFile;

struct RegistryEntry {
  std::int64_t id = 0;
  std::string remote;
  std::string category;
  std::string package;
  std::string desc;
  std::int64_t type = 0;
  std::string version;
  std::string author;
  std::int64_t flags = 0;           // 0 where another writer left the column NULL
  std::vector<RegistryFile> files;  // ordered by path

  bool operator==(const RegistryEntry&) const = default;
};

struct RegistryFileIndex;

struct ReapackRegistry {
  sql::Connection connection;
  bool writable = false;
  // Not writable because another connection held the file when it was opened:
  // another program is writing it, which a later run may find finished.
  bool in_use = false;
  // Kept by a run that writes many entries (begin_registry_run).
  std::shared_ptr<RegistryFileIndex> file_index;
  // A run's transaction was begun and is not committed yet.
  bool run_open = false;
};

enum class RegistryAccess {
  // Views: never written and never writable. The file is opened read-write where
  // it may be, so that SQLite can roll back what a crashed writer left.
  ReadOnly,
  // Planning: opened read-write so the write probe can tell whether a write would get
  // through now, and so that SQLite settles a journal a killed writer left; a missing
  // file is still no registry.
  ReadWrite,
  // The executor and the undo: a missing folder and file are made, with ReaPack's schema.
  Create,
};

// <resource folder>/ReaPack/registry.db, ReaPack's record of what it installed.
std::filesystem::path reapack_registry_path(const std::filesystem::path& resource_dir);
// The files SQLite may keep beside a database file: its rollback journal,
// its write-ahead log and that log's index.
std::vector<std::filesystem::path> sqlite_side_files(const std::filesystem::path& db);
// SQLite's files beside it: its rollback journal, its write-ahead log and
// that log's index. They belong to the registry of one moment: beside
// another copy of it, SQLite would play them back into that copy.
bool is_registry_side_file(const std::filesystem::path& resource_dir, const std::filesystem::path& path);
std::vector<std::filesystem::path> registry_side_files(const std::filesystem::path& resource_dir);

// Why a write is refused while another connection holds the registry's write lock.
inline constexpr std::string_view kRegistryInUse = "the ReaPack registry is in use by another program";

// The registry's write lock, taken through SQLite and held for as long as
// the connection lives, for a caller that changes the registry beside its
// own other writes (a restore, from before its safety backup reads the
// registry to its last entry): while it is held no other connection is in a
// write, and a journal a dead writer left was rolled back when it was
// taken.
struct RegistryWriteLock {
  sql::Connection connection;
  // Why the incoming file could not be attached (a database of another text
  // encoding): the lock is held all the same. Empty when it was attached,
  // or when none was given.
  std::string incoming_refused;
};

// Takes the registry's write lock. `incoming`, when given, is the path of a
// registry file of the caller's (prepare_incoming_registry), attached
// read-only to the connection before the lock is taken, since SQLite
// attaches nothing inside a transaction; the held registry then takes its
// contents with copy_incoming_registry. Nothing when there is no file, or
// when SQLite does not read it as a database (no SQLite writer holds such a
// file). Registry kRegistryInUse while another connection keeps its write
// lock past the busy wait, whichever step meets it.
Result<std::optional<RegistryWriteLock>> hold_registry_write_lock(const std::filesystem::path& resource_dir,
                                                                   const std::filesystem::path& incoming = {});

// Makes a copy of an archived registry, a file of the caller's, ready to be
// attached: in rollback mode, so that attaching it makes no log beside it,
// and whole. Registry "the archive's registry is damaged: ..." when SQLite
// finds it damaged, else with SQLite's text (a file that is no database).
Status prepare_incoming_registry(const std::filesystem::path& file);

// What copy_incoming_registry did.
enum class RegistryCopy {
  Copied,
  // The live file is damaged, as SQLite's quick check finds it, and a copy
  // into it would keep the damage. Nothing was copied.
  LiveDamaged,
};

// Inside the write lock of hold_registry_write_lock with `incoming`
// attached: the live registry takes exactly the incoming file's schema,
// user_version and rows, as writes of the held transaction, seen by every
// other connection as one ordinary commit once commit_held_registry commits
// it. A failure takes back every write of the copy and keeps the lock where
// SQLite does.
Result<RegistryCopy> copy_incoming_registry(sql::Connection& held);

// Commits the held transaction (synced: never a SQLite setting that skips
// it); the lock ends with it. On failure nothing of it is in the registry.
Status commit_held_registry(sql::Connection& held);

// The registry of a resource folder; nothing when there is no file and `access`
// is not Create (then no file or folder is made, whatever happens meanwhile).
Result<std::optional<ReapackRegistry>> open_reapack_registry(
    const std::filesystem::path& resource_dir, RegistryAccess access);

// The registry file's bytes as one committed state, read through SQLite
// (sql::Connection::image): REAPER may commit to the file while it is read,
// and a plain copy taken across a commit is a damaged database. Nothing when
// there is no file, or when SQLite does not read it as a database (no SQLite
// writer changes such a file, so its bytes are all there is). Registry
// "locked" when another connection keeps the write lock past the busy wait.
Result<std::optional<std::string>> reapack_registry_image(const std::filesystem::path& resource_dir);

// Every entry in id order, each with its files.
Result<std::vector<RegistryEntry>> registry_entries_with_files(ReapackRegistry& registry);

Result<std::optional<RegistryEntry>> find_registry_entry(ReapackRegistry& registry,
                                                         std::string_view remote,
                                                         std::string_view category,
                                                         std::string_view package);

// The entry holding a `files` row with exactly this path (bytes compared).
Result<std::optional<RegistryEntry>> registry_entry_owning_path(ReapackRegistry& registry,
                                                                std::string_view path);

Result<std::vector<RegistryFile>> registry_files_of(ReapackRegistry& registry,
                                                    std::int64_t entry_id);

// Called inside a write's transaction, just before its commit, with the
// entry before and after the write (none after a removal); an error rolls
// the write back.
using RegistryCommit = std::function<Status(const std::optional<RegistryEntry>& before,
                                            const std::optional<RegistryEntry>& after)>;

// Writes `spec` with exactly its files in one immediate transaction: the entry of the
// same remote, category and package is updated (its flags kept, `spec`'s added),
// else inserted. Answers the entry as it was before, nothing when it is new.
Result<std::optional<RegistryEntry>> registry_upsert_entry(ReapackRegistry& registry,
                                                           const RegSpec& spec,
                                                           const RegistryCommit& before_commit = {});

// Removes the entry and its files; answers the removed entry, nothing when
// there was none (then nothing is committed and `before_commit` is not called).
Result<std::optional<RegistryEntry>> registry_remove_entry(ReapackRegistry& registry,
                                                           std::string_view remote,
                                                           std::string_view category,
                                                           std::string_view package,
                                                           const RegistryCommit& before_commit = {});

// For the many writes of one run: one transaction, begun here with the
// write lock (nothing else writes the registry while the run keeps rows in
// hand) and committed by commit_registry_run, so that a run costs a few
// synced commits rather than one per write; each write is a savepoint of
// it. Every entry's file rows are read once and kept, as the run writes
// them: the files table has no index by entry, so each lookup of an entry's
// files would read it whole. A run may begin again after a commit; the rows
// are read again when another connection committed meanwhile. Begun already
// and still open: nothing to do; begun but rolled back by SQLite after a
// failure: Registry "the run's registry writes were rolled back".
Status begin_registry_run(ReapackRegistry& registry);
// Commits the run's transaction (synced, as the connection's synchronous
// setting says: never off). On failure nothing of it is in the registry.
// `ready`, when given, is asked just before the commit (when there is one
// to make): its error rolls the run back instead.
Status commit_registry_run(ReapackRegistry& registry, const std::function<Status()>& ready = {});

Result<std::int64_t> registry_user_version(sql::Connection& connection);

// False only when another connection holds the database (busy or locked);
// any other failure is left for the write itself to report.
bool registry_write_probe(sql::Connection& connection);

// "locked" for busy and locked, otherwise SQLite's own text.
CoreError registry_error(const sql::Failure& failure);

}  // namespace orvn
