// An exclusive lock that every process of ours respects, taken with flock on
// a lock file of its own. The lock file is created when missing and never
// removed: were it removed, a second process could lock a fresh file of the
// same name while the first still holds the old one.
//
// No wait is endless: a holder that never lets go (a stopped process, a hung
// network folder) makes the waiter give up after a bounded time with an Io
// error that says the file is busy.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>

#include "manager/error.hpp"
#include "manager/unique_fd.hpp"

namespace orvn {

// Long enough for any change of ours to end, short enough that a command
// answers while the user still waits for it.
inline constexpr std::chrono::milliseconds kLockWait{10'000};

// An exclusive lock is had by one holder at a time; a shared one by any
// number of holders at once, while no one has it exclusively.
enum class LockMode { Exclusive, Shared };

// Waits until the lock on `lock_file` is ours, at most `wait`; it is held
// while the returned descriptor stays open (never inherited by a launched
// program). Io naming the lock file when it cannot be opened, locked or had
// within `wait`.
Result<UniqueFd> hold_file_lock(const std::filesystem::path& lock_file,
                                std::chrono::milliseconds wait = kLockWait, LockMode mode = LockMode::Exclusive);

// Why the lock beside a file could not be had.
struct LockRefusal {
  CoreError error;
  // Only because the folder cannot be written (a read-only mount, a folder
  // of another user): no process changes the file through it either.
  bool folder_unwritable = false;
};

// The lock that makes one read-change-write of `file` exclusive across
// processes: "<file>.lock" beside it, its folder made when missing (the
// write would make it anyway, and the lock must come before the read). Io
// naming `file` when its folder cannot be made or the lock stays busy past
// `wait`, else the lock file.
std::expected<UniqueFd, LockRefusal> hold_lock_beside(const std::filesystem::path& file,
                                                      std::chrono::milliseconds wait = kLockWait);

}  // namespace orvn
