// How the program puts its own files on disk: each file replaced whole or not
// at all, as durably as its place asks; a damaged file moved aside under a
// name of its own; and the one seam through which a test makes a read, a
// write, a sync or a rename of these files fail.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string_view>

#include "manager/error.hpp"
#include "manager/unique_fd.hpp"

namespace orvn {

// --- the system calls beneath -------------------------------------------------

// The calls the reads and writes of the program's own files make: the writes
// below and the whole-file reader (manager/paths.hpp). The program always
// uses the system's; a test puts others in their place with ScopedFileCalls.
struct FileCalls {
  // Creates a new file open for reading and writing; a file or link that
  // stands at `path` already fails it with EEXIST (O_CREAT|O_EXCL|O_NOFOLLOW).
  int (*create)(const char* path, mode_t mode);
  ssize_t (*read)(int fd, void* buffer, std::size_t size);
  ssize_t (*write)(int fd, const void* bytes, std::size_t size);
  // Flushes an open file or folder to disk (fsync).
  int (*sync)(int fd);
  // renameat2 of two paths; `flags` 0 replaces the target.
  int (*rename)(const char* from, const char* to, unsigned flags);
  // Flushes the whole file system an open file or folder is on (syncfs).
  int (*sync_file_system)(int fd);
  // stat(2): tells which file system a written folder is on.
  int (*stat)(const char* path, struct stat* info);
};

// The calls in force.
const FileCalls& file_calls();
// The system's calls, for a test's stand-in to hand on what it does not fail.
const FileCalls& system_file_calls();

// For tests only: `calls` stand in for the system's until this ends.
class ScopedFileCalls {
 public:
  explicit ScopedFileCalls(const FileCalls& calls);
  ~ScopedFileCalls();
  ScopedFileCalls(const ScopedFileCalls&) = delete;
  ScopedFileCalls& operator=(const ScopedFileCalls&) = delete;

 private:
  FileCalls calls_;
  const FileCalls* previous_;
};

// --- writing --------------------------------------------------------------------

// Writes every byte to `fd`, going on after interruptions; false with errno
// set when the write fails.
bool write_all(int fd, std::string_view bytes);

// How far a replaced file is on disk when its write returns.
enum class Durability {
  // The file is flushed before the rename and its folder after: the stores,
  // and the records written outside a run.
  Synced,
  // Only renamed into place, which already keeps a killed process from
  // tearing a file; a run syncs the file system once at its end
  // (sync_file_system), as a flush per file costs milliseconds each.
  RenameOnly,
  // Nothing flushed, for a copy that can be fetched again (the catalog's
  // cache). A file that exists is swapped with the new one and removed:
  // renaming over it would make ext4 write the new one out at once (its
  // guard for files replaced without a flush), some 25 ms for an index.
  Unflushed,
};

// The permissions of the written file: those of the regular file it
// replaces when `keep_replaced`, else `bits`, which the umask reduces
// unless `exact`.
struct FileMode {
  mode_t bits = 0666;
  bool keep_replaced = true;
  bool exact = false;

  // `bits` and nothing else (0600 for a file that holds secrets).
  static constexpr FileMode fixed(mode_t bits) { return {bits & 07777, false, true}; }
};

struct FileWrite {
  Durability durability = Durability::Synced;
  FileMode mode;
};

// The stores and the program's other files outside the resource folders:
// flushed, keeping the replaced file's mode or 0644.
inline constexpr FileWrite kStoreFileWrite{Durability::Synced, {0644, true, true}};
// The catalog's cache: nothing flushed, 0644 less the umask.
inline constexpr FileWrite kCacheFileWrite{Durability::Unflushed, {0644, false, false}};

// Replaces `path` whole or not at all: the bytes go to a temporary file
// beside it (create_temp_file), which is renamed over the target, so until
// the rename the target keeps its old content; a temporary file that cannot
// be renamed is removed. Missing folders are created. Io errors name the
// folder that could not be made, the temporary file that could not be
// written, or the target that could not be replaced.
Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                               const FileWrite& how = {});

// --- temporary files --------------------------------------------------------------

// A new file beside a target that takes the target's bytes before a rename
// puts it in the target's place.
struct TempFile {
  UniqueFd fd{-1};
  std::filesystem::path path;
};

// Creates the temporary file of `target` with `mode` (less the umask) under
// a name no other file has: at most the first 32 bytes of the target's
// name, ".orvn-" and 12 random letters and digits, so a target whose name
// has the longest length allowed has one too. A name taken, by a file or a
// link anyone put there, is passed over for another, never opened. On
// failure `fd` is -1, errno tells why and `path` is the name last tried.
TempFile create_temp_file(const std::filesystem::path& target, mode_t mode);

// Whether `name` has the form create_temp_file gives, which no one else's
// file has by chance: what may be cleared away after a killed writer.
bool is_temp_file_name(std::string_view name);

// Removes the temporary files create_temp_file made for `target` and that
// a killed writer left beside it. Only for a caller that holds what keeps
// every other writer of `target` away (a store's lock file): a temporary
// of a writer at work would go too.
void remove_temp_files_of(const std::filesystem::path& target);

// Makes renames in `folder` survive a crash. A file system that cannot sync
// a folder at all (EINVAL, EBADF) keeps its names as well as it can, so that
// is no failure; any other is Io naming the folder: a name in it may then be
// lost to a power cut.
Status sync_folder(const std::filesystem::path& folder);

// Flushes everything written to the file system that holds `path`.
Status sync_file_system(const std::filesystem::path& path);

// The file systems a run or an undo wrote to, each flushed once at its end:
// a program folder or a linked settings file may lie on another disk than
// the resource folder.
class WrittenFileSystems {
 public:
  // The file system of `folder`, which exists (a folder that cannot be
  // examined is passed over: nothing was written there).
  void note(const std::filesystem::path& folder);
  // The folder of a file written or removed.
  void note_file(const std::filesystem::path& file) { note(file.parent_path()); }
  // sync_file_system once for each; the first failure is answered, after
  // every one was tried.
  Status sync() const;

 private:
  std::map<std::uint64_t, std::filesystem::path> by_device_;
  std::filesystem::path last_;
};

// --- damaged files ----------------------------------------------------------------

// Renames `file` to "<name>.corrupt-<stamp>" in its folder, never over an
// earlier copy: a name taken gets "-1", "-2", ... appended. The stamp is the
// caller's, as each kind of file has its own.
Result<std::filesystem::path> move_aside_damaged(const std::filesystem::path& file,
                                                 std::string_view stamp);

}  // namespace orvn
