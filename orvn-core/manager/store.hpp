// The program's JSON stores (installs.json, settings.json, repos.json, ...):
// one file each, read afresh by every operation and replaced whole.
//
// Every change runs read-change-write under the one mutex of its store, so
// two commands on different threads never lose each other's change and never
// share the temporary file. A store file that exists but cannot be read is
// loaded as nothing without a word; the first change that then writes the
// store keeps the damaged file as "<name>.corrupt-<UTC stamp>" beside it,
// and writes nothing when that move fails.
//
// A store is one JsonStore object, defined once beside its operations:
//
//   const JsonStore<BackupIndex> kBackups{"backups.json", &parse_record<BackupIndex>,
//                                         &encode_pretty<BackupIndex>};
//   auto change = kBackups.begin(folder);  // the store's lock, held until `change` ends
//   BackupIndex index = change.stored().value_or(BackupIndex{});
//   ...                                    // return early to write nothing
//   return change.commit(index);
//
// The lock belongs to the object, so a store kept in many folders (one file
// per installation) has one lock for all of them: changes of different
// folders wait for each other, which costs little and never loses one.
#pragma once

#include <sys/types.h>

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
#include "manager/paths.hpp"
#include "manager/timefmt.hpp"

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
        write_(mode ? FileWrite{Durability::Synced, FileMode::fixed(*mode), TempName::Extension}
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
  std::optional<T> load_file(const std::filesystem::path& path) const { return read(path).value; }

  // One read-change-write. Holds the store's lock until it is destroyed.
  class Change {
   public:
    // The value read under the lock; nothing when the file is missing or damaged.
    const std::optional<T>& stored() const { return stored_; }

    // Writes `value` as the whole store, first keeping a damaged file aside.
    Status commit(const T& value) {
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
    Change(const JsonStore& store, std::filesystem::path path)
        : store_(&store), lock_(store.mutex_), path_(std::move(path)) {
      auto read = store.read(path_);
      stored_ = std::move(read.value);
      damaged_ = read.damaged;
    }

    const JsonStore* store_;
    std::unique_lock<std::mutex> lock_;
    std::filesystem::path path_;
    std::optional<T> stored_;
    bool damaged_ = false;
  };

  Change begin(const std::filesystem::path& folder) const { return begin_file(file(folder)); }
  Change begin_file(const std::filesystem::path& path) const { return Change(*this, path); }

  // Replaces the whole store with `value`.
  Status save(const std::filesystem::path& folder, const T& value) const {
    return begin(folder).commit(value);
  }

 private:
  struct ReadResult {
    std::optional<T> value;
    bool damaged = false;  // the file exists but did not read as a T
  };

  ReadResult read(const std::filesystem::path& path) const {
    auto bytes = read_file_if_present(path);
    if (!bytes) return {std::nullopt, true};
    if (!*bytes) return {};
    auto value = parse_(**bytes);
    const bool damaged = !value;
    return {std::move(value), damaged};
  }

  std::string_view file_name_;
  Parse parse_;
  Encode encode_;
  FileWrite write_;
  mutable std::mutex mutex_;
};

}  // namespace orvn
