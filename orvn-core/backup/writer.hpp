// The backup writer: one zip archive of an installation's whole resource
// folder in the backup folder, with the manifest entry last, recorded in the
// backup index.
//
// The archive is written as an unnamed file in the backup folder and given
// its name only once it is complete and on disk, so a backup killed at any
// moment leaves no file behind; where the file system has no unnamed files
// it is written as "<name>.part" and renamed. Links, FIFOs, sockets and
// devices are neither followed nor stored, nor is the working folder
// `Orvenast` at the top, nor a backup folder inside the resource folder.
// Entry names are the files' names as the file system gives them; a file
// whose name the restore could not bring back to it is counted as skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "backup/index.hpp"
#include "manager/cancel.hpp"
#include "manager/install.hpp"

namespace orvn {

// Progress of a backup (files and listed bytes) or of a restore (entries).
struct BackupProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  bool operator==(const BackupProgress&) const = default;
};

// Called on the caller's thread after each file looked at, copied or
// skipped, so the last report of a finished run has done equal to total; it
// cannot stop the backup (the CancelFlag does).
using BackupProgressFn = std::function<void(const BackupProgress&)>;

inline constexpr std::string_view kBackupKindManual = "manual";
inline constexpr std::string_view kBackupKindPreRestore = "pre_restore";

// Files listed larger than this are written in large-file (zip64) form.
inline constexpr std::uint64_t kLargeEntryThreshold = 3'900'000'000ULL;

// What must hold before an archive is written, so that a refused backup
// makes nothing: the resource folder exists (NotFound "folder {}"), libzip is
// there to read the archive back, and the index can be read to list it.
Status check_backup(const Install& install, const std::filesystem::path& backup_dir,
                    const std::filesystem::path& index_path);

// Checks as check_backup, then writes the archive, records it in the index
// and returns its row. The CancelFlag is read before each file; a cancelled
// or failed backup leaves no archive. The registry's entry is its committed
// state read through SQLite (SQLite's own files beside it are left out); the
// caller holds the installation's run lock, so no run of ours changes the
// folder meanwhile.
Result<BackupRow> write_backup(const Install& install, const std::filesystem::path& backup_dir,
                               const std::filesystem::path& index_path, std::string_view kind,
                               const BackupProgressFn& progress, const CancelFlag& cancel);

// "<label>_<time><suffix>": the label cleaned for a file name, the created
// text as 2025-03-01_09-05-07, "_before-restore" for a safety backup.
std::string backup_file_stem(std::string_view label, std::string_view created,
                             std::string_view kind);

// Media and archives are stored as they are; everything else is deflated.
bool entry_is_stored(std::string_view entry_name);

}  // namespace orvn
