// Restoring a backup archive into its installation's resource folder. The
// one change that is not planned: once every check has passed, a safety
// backup of the current state is made, and only then are files written,
// each through a temporary file renamed over its target; ReaPack's registry,
// which other programs may have open, takes the archive's contents through
// SQLite in its own file instead. What was written is on disk before the
// restore answers.
//
// The archive is first copied to an unnamed working file while its SHA-256
// is computed, and everything afterwards reads that copy, so the bytes that
// were checked are the bytes restored. An archive the index does not list
// may come from anywhere, so every entry is treated as hostile: names that
// leave the folder, reach the working folder `Orvenast` or pass through a
// link are refused; no entry is read past the size it declares; and the
// whole archive must fit in the free space before anything is written.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/index.hpp"
#include "backup/writer.hpp"

namespace orvn {

struct RestoreResult {
  std::uint64_t restored = 0;
  std::vector<std::string> failed;  // "<entry name>: <reason>"
  BackupRow safety;
};

// An archive that passed every check of a restore, held as the private copy
// whose bytes were checked until it is restored or dropped.
class CheckedRestore {
 public:
  CheckedRestore(CheckedRestore&&) noexcept;
  CheckedRestore& operator=(CheckedRestore&&) = delete;
  ~CheckedRestore();

 private:
  struct Held;
  explicit CheckedRestore(std::unique_ptr<Held> held);
  friend Result<CheckedRestore> check_restore(const Install&, const std::filesystem::path&,
                                              const std::filesystem::path&, std::string_view, bool);
  friend Result<RestoreResult> restore_checked(CheckedRestore&, const Install&, const std::filesystem::path&,
                                               const std::filesystem::path&, const BackupProgressFn&,
                                               const CancelFlag&);
  std::unique_ptr<Held> held_;
};

// Every check, in order, changing nothing in the resource folder: a refused
// restore answers before anything is made, the caller's run lock included.
Result<CheckedRestore> check_restore(const Install& install, const std::filesystem::path& backup_dir,
                                     const std::filesystem::path& index_path, std::string_view name,
                                     bool trust_unverified);

// The change itself, for the caller that holds the installation's run lock:
// the registry's write lock, the safety backup, then the archive's entries,
// a flush of the file systems written to, and the registry's commit.
// Another program holding that lock (Registry kRegistryInUse) is refused
// before anything is written; the lock is held until the restore ends. A
// restore that ends early, or whose flush fails (Io naming the folder),
// leaves the registry as it was; a registry that could not take the
// archive's, or whose commit failed, is listed in `failed`. REAPER running
// after the safety backup is refused with nothing restored and the safety
// backup kept. Progress after each entry: done = entries looked at, total =
// entries in the archive, no bytes.
Result<RestoreResult> restore_checked(CheckedRestore& checked, const Install& install,
                                      const std::filesystem::path& backup_dir,
                                      const std::filesystem::path& index_path,
                                      const BackupProgressFn& progress, const CancelFlag& cancel);

// check_restore, then restore_checked.
Result<RestoreResult> restore_from_backup(const Install& install, const std::filesystem::path& backup_dir,
                                          const std::filesystem::path& index_path, std::string_view name,
                                          bool trust_unverified, const BackupProgressFn& progress,
                                          const CancelFlag& cancel);

// Writes one open entry to `target` through a temporary file beside it
// (create_temp_file), reading at most `declared` bytes. `mode` gives the
// permission bits, else the usual 0644. The reason of a failure, with the
// target untouched and the temporary file gone.
std::expected<void, std::string> extract_backup_entry(const std::filesystem::path& target,
                                                      zip_file_t* entry, std::uint64_t declared,
                                                      std::optional<mode_t> mode, std::vector<char>& buffer);

// Refuses an archive whose entries declare more bytes than `free_bytes`
// (Io on `folder`, "not enough free space: ...").
Status check_unpacked_size(zip_t* archive, const std::filesystem::path& folder, std::uint64_t free_bytes);

}  // namespace orvn
