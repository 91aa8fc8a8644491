// The program's JSON stores (installs.json, settings.json, repos.json, ...):
// one file each, read afresh by every operation and replaced whole.
//
// Every change runs read-change-write under the one mutex of its store and
// under an exclusive lock on "<file>.lock" beside the file, so two commands
// never lose each other's change nor share the temporary file, whether they
// run on two threads or in two processes (the window and orvn-cmd, two
// sessions). The mutex is taken first: flock belongs to an open file
// description, so the threads of one process queue on the mutex rather than
// each opening the lock file to wait in flock. A lock file that cannot be
// made or taken refuses the change with its Io error before the read; one
// that another process holds past the lock wait (manager/file_lock.hpp)
// refuses it as busy.
//
// A lock is for writers. A read that would only save something it can do
// without (a one-time search's result) begins with `begin_read`: where the
// folder cannot be written (a read-only mount, a folder of another user) it
// reads without the lock, since nothing changes the file through that folder
// either, and its commit is refused with the lock's error, as any failed save.
//
// Loading never fails: a file that is missing, cannot be read or does not
// parse loads as nothing, without a word. A change tells these apart:
//   - missing: the change starts from nothing and creates the file;
//   - damaged (read whole, but not a record of the store): the change starts
//     from nothing, and its commit first keeps the file aside as
//     "<name>.corrupt-<UTC stamp>", writing nothing when that move fails;
//   - unreadable (any error of the read: no access, an I/O error, too many
//     open files, a folder or a pipe in its place): the change does not begin
//     and its caller answers the Io error, so a passing failure never costs
//     the user a good file.
//
// A store is one JsonStore object, defined once beside its operations:
//
//   const JsonStore<BackupIndex> kBackups{"backups.json", &parse_record<BackupIndex>,
//                                         &encode_pretty<BackupIndex>};
//   auto change = kBackups.begin(folder);  // the store's locks, held until `change` ends
//   if (!change) return fail(std::move(change.error()));
//   BackupIndex index = change->stored().value_or(BackupIndex{});
//   ...                                    // return early to write nothing
//   return change->commit(index);
//
// The mutex belongs to the object, so a store kept in many folders (one file
// per installation) has one mutex for all of them: changes of different
// folders wait for each other, which costs little and never loses one. The
// lock file is the folder's own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/json.hpp"
#include "manager/durable_write.hpp"
#include "manager/error.hpp"
#include "manager/file_lock.hpp"
#include "manager/paths.hpp"
#include "manager/timefmt.hpp"
#include "manager/unique_fd.hpp"

namespace orvn {

// Readers and writers of a store's record through the JSON layer.
template <class T>
std::optional<T> parse_record(std::string_view text) {
  auto r = json::from_text<T>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

template <class T>
Result<std::string> encode_pretty(const T& value) {
  try {
    return json::to_pretty(value);
  } catch (const std::exception& e) {
    return fail(CoreError::other(e.what()));
  }
}

template <class T>
class JsonStore {
 public:
  using Parse = std::optional<T> (*)(std::string_view text);
  using Encode = Result<std::string> (*)(const T& value);

  // `mode` fixes the file's permissions on every write; without it a
  // replaced file keeps its mode.
  constexpr JsonStore(std::string_view file_name, Parse parse, Encode encode,
                      std::optional<mode_t> mode = std::nullopt)
      : file_name_(file_name),
        parse_(parse),
        encode_(encode),
        write_(mode ? FileWrite{Durability::Synced, FileMode::fixed(*mode)}
                    : kStoreFileWrite) {}
  JsonStore(const JsonStore&) = delete;
  JsonStore& operator=(const JsonStore&) = delete;

  std::filesystem::path file(const std::filesystem::path& folder) const { return folder / file_name_; }

  // The stored value; nothing when the file is missing, unreadable or damaged.
  // Takes no lock: a store is replaced by a rename, so a reader sees the old
  // or the new file whole.
  std::optional<T> load(const std::filesystem::path& folder) const {
    return load_file(file(folder));
  }
  // The same for a store whose caller names the file itself.
  std::optional<T> load_file(const std::filesystem::path& path) const {
    auto read = this->read(path);
    if (!read) return std::nullopt;
    return std::move(read->value);
  }

  // One read-change-write. Holds the store's locks until it is destroyed.
  class Change {
   public:
    // The value read under the lock; nothing when the file is missing or damaged.
    const std::optional<T>& stored() const { return stored_; }

    // Writes `value` as the whole store, first keeping a damaged file aside.
    Status commit(const T& value) {
      if (refusal_) return fail(*refusal_);
      auto bytes = store_->encode_(value);
      if (!bytes) return fail(std::move(bytes.error()));
      if (damaged_) {
        auto aside = move_aside_damaged(path_, utc_now_compact());
        if (!aside) return fail(std::move(aside.error()));
        damaged_ = false;
      }
      return replace_file_atomically(path_, *bytes, store_->write_);
    }

   private:
    friend class JsonStore;
    Change(const JsonStore& store, std::unique_lock<std::mutex> lock, UniqueFd file_lock,
           std::optional<CoreError> refusal, std::filesystem::path path, std::optional<T> stored,
           bool damaged)
        : store_(&store),
          lock_(std::move(lock)),
          file_lock_(std::move(file_lock)),
          refusal_(std::move(refusal)),
          path_(std::move(path)),
          stored_(std::move(stored)),
          damaged_(damaged) {}

    const JsonStore* store_;
    std::unique_lock<std::mutex> lock_;
    UniqueFd file_lock_;  // released before the mutex
    // Why the file lock is not held: the read went without it, and nothing
    // may be written.
    std::optional<CoreError> refusal_;
    std::filesystem::path path_;
    std::optional<T> stored_;
    bool damaged_ = false;
  };

  // The change of the store's file; the Io error of a lock that cannot be
  // taken within `wait` or of a file that exists but cannot be read, and then
  // nothing is changed.
  Result<Change> begin(const std::filesystem::path& folder,
                       std::chrono::milliseconds wait = kLockWait) const {
    return begin_file(file(folder), wait);
  }
  Result<Change> begin_file(const std::filesystem::path& path,
                            std::chrono::milliseconds wait = kLockWait) const {
    return start(path, wait, false);
  }
  // As `begin`, but a folder that cannot be written is read without the
  // lock, and the change's commit is refused.
  Result<Change> begin_read(const std::filesystem::path& folder,
                            std::chrono::milliseconds wait = kLockWait) const {
    return start(file(folder), wait, true);
  }

  // Replaces the whole store with `value`; refused as `begin` refuses.
  Status save(const std::filesystem::path& folder, const T& value) const {
    auto change = begin(folder);
    if (!change) return fail(std::move(change.error()));
    return change->commit(value);
  }

 private:
  struct Stored {
    std::optional<T> value;
    bool damaged = false;  // the file was read whole but is not a T
  };

  Result<Change> start(const std::filesystem::path& path, std::chrono::milliseconds wait,
                       bool read_unlocked) const {
    std::unique_lock lock(mutex_);
    auto file_lock = hold_lock_beside(path, wait);
    std::optional<CoreError> refusal;
    if (!file_lock) {
      if (!read_unlocked || !file_lock.error().folder_unwritable) {
        return fail(std::move(file_lock.error().error));
      }
      refusal = std::move(file_lock.error().error);
    } else {
      // With the lock held, a temporary file of this store is a killed writer's.
      remove_temp_files_of(path);
    }
    auto read = this->read(path);
    if (!read) return fail(std::move(read.error()));
    return Change(*this, std::move(lock), file_lock ? std::move(*file_lock) : UniqueFd(-1),
                  std::move(refusal), path, std::move(read->value), read->damaged);
  }

  Result<Stored> read(const std::filesystem::path& path) const {
    auto bytes = read_file_if_present(path);
    if (!bytes) return fail(std::move(bytes.error()));
    if (!*bytes) return Stored{};
    auto value = parse_(**bytes);
    const bool damaged = !value;
    return Stored{std::move(value), damaged};
  }

  std::string_view file_name_;
  Parse parse_;
  Encode encode_;
  FileWrite write_;
  mutable std::mutex mutex_;
};

}  // namespace orvn
