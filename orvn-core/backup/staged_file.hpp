// Files a restore makes for itself alone in the work folder "restore-tmp",
// which the restores of every installation share: the archive's private
// copy where the file system has no unnamed files, and the archive's
// registry, which SQLite opens by name.
//
// A restore holds each of its files, through a lock on the file itself,
// from before the file has its name until the name is gone. A kill lets go
// of the lock and leaves the file, which the next restore, of any
// installation, removes (remove_abandoned_staged_files); a file some
// restore still holds is never removed.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "manager/error.hpp"
#include "manager/unique_fd.hpp"

namespace orvn {

// The names staged files are made under, each followed by create_temp_file's
// marker and random tail.
inline constexpr std::string_view kStagedArchive = "restore.zip";
inline constexpr std::string_view kStagedRegistry = "registry.db";

class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // Removes the file, and SQLite's files beside it, before letting go of it.
  ~StagedFile();

  bool empty() const { return path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  // Open for reading and writing.
  int fd() const { return fd_.get(); }

 private:
  friend Result<StagedFile> create_staged_file(const std::filesystem::path&, std::string_view);
  void remove();
  std::filesystem::path path_;
  UniqueFd fd_{-1};
};

// A new file in `work_dir`, readable and writable by its owner alone, named
// after `stem` (kStagedArchive or kStagedRegistry). Io naming the file or
// the folder's lock file when it cannot be made or held.
Result<StagedFile> create_staged_file(const std::filesystem::path& work_dir, std::string_view stem);

// Removes every staged file in `work_dir` that no restore holds, with
// SQLite's files beside it. Whatever cannot be looked at now (another
// restore making its files, a file system without locks) is left for a later
// restore: this never fails.
void remove_abandoned_staged_files(const std::filesystem::path& work_dir);

}  // namespace orvn
