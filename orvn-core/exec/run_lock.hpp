// One apply, undo or restore at a time for each installation, whichever
// process runs it: an exclusive lock on Orvenast/run.lock in the resource
// folder, held for the whole run. While a run goes on the file holds the
// holder's process id, and it is emptied when the run ends; the next holder
// that finds it filled knows that a run was killed, and clears what that
// run left behind (its stage folder, the temporary files of its writes and
// a registry journal it cut short) before it changes anything.
#pragma once

#include <filesystem>
#include <optional>

#include "manager/error.hpp"
#include "manager/install.hpp"
#include "manager/unique_fd.hpp"

namespace orvn {

class RunLock {
 public:
  explicit RunLock(UniqueFd fd) : fd_(std::move(fd)) {}
  RunLock(RunLock&&) noexcept = default;
  RunLock& operator=(RunLock&&) = delete;
  RunLock(const RunLock&) = delete;
  // Marks the run ended and lets the installation go.
  ~RunLock();

 private:
  UniqueFd fd_;
};

// A new installation's folder is made; any other must exist already. A run
// that only reads the folder (a backup) goes on without the lock where the
// lock file cannot be made because the folder cannot be written: no run of
// this program can change that folder either.
enum class FolderUse { MustExist, MayCreate, ReadsOnly };

// The installation's lock (with ReadsOnly, perhaps one that holds nothing),
// or nothing while another run holds it. A missing
// folder (with MustExist) is refused, and nothing is made: Other "The
// installation folder is missing: {dir}".
Result<std::optional<RunLock>> lock_installation(const Install& install, FolderUse use);

// Deletes what killed runs leave in a folder tree: the temporary files of
// this program's writes, known by their names (is_temp_file_name), which no
// file of the user's has by chance. Links are not followed.
void remove_leftover_temporaries(const std::filesystem::path& folder);

}  // namespace orvn
