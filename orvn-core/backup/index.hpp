// Where backups live, how an archive is recognised as one of ours (its
// manifest), the index `backups.json` of the archives this program wrote,
// the rows that describe archives to the pages, listing and deletion.
//
// The index is what makes an archive trusted. Every change of it runs
// load-change-save under the store's lock and under "backups.json.lock"
// beside it, so neither a deletion during a backup nor backups made at the
// same time by other processes (the window and orvn-cmd) lose a change; a
// damaged index is kept aside as "backups.json.corrupt-<stamp>" by the
// first change that rewrites it, and one that cannot be read is never
// changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/backup_records.hpp"
#include "manager/error.hpp"
#include "platform/zip_calls.hpp"

namespace orvn {

// One archive as the pages see it, fields in this order.
struct BackupRow {
  std::string id;  // the archive's file name, the backup id the commands take
  std::string created;
  std::uint64_t size = 0;  // from the file system; 0 when it cannot be read
  std::string kind;
  std::string label;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t skipped = 0;
  bool verified = false;  // the index lists the archive with this size
  bool operator==(const BackupRow&) const = default;
};

// The backupDir setting trimmed of white space, else "backups" in the data
// folder. Creates nothing.
std::filesystem::path backups_dir(std::string_view backup_dir_setting);

// A bare file name ending in ".zip" (any letter case): not empty, no '/',
// '\\' or ':', no NUL or control character, not "." or "..".
bool check_backup_name(std::string_view name);

// The index key of an archive: its full path as text, the folder as the
// caller wrote it, invalid UTF-8 replaced.
std::string archive_key(const std::filesystem::path& archive);

// The manifest of an open archive or of an archive file; nothing for
// anything that is not a readable backup of format 1.
std::optional<BackupManifest> read_backup_manifest(zip_t* archive);
std::optional<BackupManifest> read_backup_manifest(const std::filesystem::path& archive);

// SHA-256 of the whole file, lower-case hex; Io with the archive's path.
Result<std::string> archive_sha256(const std::filesystem::path& archive);

// A missing, unreadable or damaged index is empty.
BackupIndex load_backup_index(const std::filesystem::path& index_path);
// One load-change-save under the index's locks, the one of this process and
// the one of all processes; `change` answers whether to save. A damaged
// index is loaded as empty and kept aside when saved; one that cannot be
// read is an Io error, and `change` is not called.
Status change_backup_index(const std::filesystem::path& index_path,
                           const std::function<bool(BackupIndex&)>& change);

BackupRow backup_row(const std::filesystem::path& archive, const BackupManifest& manifest,
                     const BackupIndex& index);

// The backups of one installation, newest first; a folder that cannot be
// listed gives none.
std::vector<BackupRow> scan_backups(const std::filesystem::path& backup_dir,
                                    const std::filesystem::path& index_path,
                                    std::string_view install_id);

// Deletes one archive of the installation and its index record. An archive
// that is not a backup, or that names another installation, is refused as
// missing ("backup {}") and kept.
Status delete_backup_archive(const std::filesystem::path& backup_dir,
                             const std::filesystem::path& index_path, std::string_view install_id,
                             std::string_view name);

}  // namespace orvn
