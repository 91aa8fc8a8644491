// An exclusive lock that every process of ours respects, taken with flock on
// a lock file of its own. The lock file is created when missing and never
// removed: were it removed, a second process could lock a fresh file of the
// same name while the first still holds the old one.
#pragma once

#include <filesystem>

#include "manager/error.hpp"
#include "manager/unique_fd.hpp"

namespace orvn {

// Waits until the lock on `lock_file` is ours; it is held while the returned
// descriptor stays open (never inherited by a launched program). Io naming
// the lock file when it cannot be opened or locked.
Result<UniqueFd> hold_file_lock(const std::filesystem::path& lock_file);

// The lock that makes one read-change-write of `file` exclusive across
// processes: "<file>.lock" beside it, its folder made when missing (the
// write would make it anyway, and the lock must come before the read). Io
// naming `file` when its folder cannot be made, else the lock file.
Result<UniqueFd> hold_lock_beside(const std::filesystem::path& file);

}  // namespace orvn
