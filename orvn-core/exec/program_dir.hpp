// The REAPER program folder around an installer run: which of its paths
// belong to the user rather than to the program, the listing of its files,
// the comparison after the installer with the copy saved before it, and the
// restore from that copy (the installer step's roll-back and the undo).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/cancel.hpp"
#include "manager/error.hpp"
#include "plan/undo.hpp"

namespace orvn {

// The paths of one program folder that are never copied, compared or put
// back: the saved copy itself, the working folder `Orvenast` and the five
// settings files (in a portable installation the program folder is also the
// resource folder).
struct ProgramDirExclusions {
  std::filesystem::path program_dir;
  std::filesystem::path copy_dir;
};

// The copy folder of a run's step-backup folder, and its manifest.
std::filesystem::path program_copy_dir(const std::filesystem::path& backup_dir);
std::filesystem::path program_manifest_path(const std::filesystem::path& copy_dir);

// Whether the absolute `path` is excluded, comparing component by component.
bool path_within(const ProgramDirExclusions& exclusions, const std::filesystem::path& path);

// path_within for paths relative to the program folder ("/"-separated,
// without "." pieces), as the walks below give them.
class RelativeExclusions {
 public:
  explicit RelativeExclusions(const ProgramDirExclusions& exclusions);
  bool operator()(std::string_view rel) const;

 private:
  std::vector<std::string> folders_;
};

// A walk over the regular files below a folder: `skip` (optional) prunes a
// relative path, file or folder; `file` gets each file's relative path and
// metadata and may stop the walk with an error.
struct FolderWalk {
  std::function<bool(std::string_view rel)> skip;
  std::function<Status(const std::string& rel, const struct stat& info)> file;
};

// Depth first, each folder's names in byte order, links neither followed nor
// visited, metadata read through the open folder; a folder that cannot be
// listed is an Io error naming it.
Status walk_regular_files(const std::filesystem::path& root, const FolderWalk& walk);

// Appends every regular file below `dir`, relative to `root` with "/"
// separators, depth first with each folder's names in byte order. Links are
// neither followed nor listed; FIFOs, sockets and devices are left out.
Status list_files_recursive(const std::filesystem::path& root, const std::filesystem::path& dir,
                            std::vector<std::string>& out);

// What the installer changed, in the four lists of the program_dir_diff record.
struct ProgramFolderDiff {
  std::vector<PathDigest> restored;
  std::vector<PathDigest> created;
  std::vector<std::string> removed;
  std::vector<std::string> polluted;
  bool operator==(const ProgramFolderDiff&) const = default;
};

// Compares the program folder with the manifest of the copy. A manifest
// that is not a JSON object fails (reading it as empty would mark every
// file created, and the undo deletes created files).
Result<ProgramFolderDiff> compare_program_folder(const std::filesystem::path& program_dir,
                                                 const std::filesystem::path& copy_dir,
                                                 const ProgramDirExclusions& exclusions);

// Puts the program folder back from the copy according to the lists and
// answers the paths that could not be put back: polluted ones, files
// changed since the installer, excluded paths and paths through a link.
// A folder or write failure stops it with that error.
Result<std::vector<std::string>> restore_program_folder(const std::filesystem::path& program_dir,
                                                        const std::filesystem::path& copy_dir,
                                                        const ProgramFolderDiff& diff);

// The files an installer package copies into the program folder, each with
// the SHA-256 of the bytes it copies there, known before it copies any.
using PackageFiles = std::vector<PathDigest>;

// Where a run keeps the package's list for the copy in `copy_dir`: beside
// the copy, where no program file of the same name can stand.
std::filesystem::path program_package_path(const std::filesystem::path& copy_dir);

// Writes the list, a compact JSON object from each relative path to its
// SHA-256, whole and flushed.
Status write_package_files(const std::filesystem::path& copy_dir, const PackageFiles& files);

// Takes back an installer run stopped before its comparison was recorded,
// from the package's list alone: a listed file that still holds the
// package's bytes is put back from the copy, or deleted when the copy has
// none; one that holds the copy's bytes is back already. Every other file
// stays, so what the user saved since is kept. Answers what stays and
// differs from the copy: listed files with other bytes, files the copy
// holds damaged, and every file outside the list that differs from the
// copy. A missing list is an empty one: nothing is taken back.
Result<std::vector<std::string>> restore_package_files(const std::filesystem::path& program_dir,
                                                       const std::filesystem::path& copy_dir);

// Copies the regular file `from` to `to` through a temporary sibling
// renamed over it, keeping permission bits and modification time. A link,
// FIFO or device at `from` is refused; what stands at `to` is replaced,
// never written through. Answers the copy's metadata. No fsync: a run syncs
// its file system once at its end.
Result<struct stat> copy_program_file(const std::filesystem::path& from,
                                      const std::filesystem::path& to);

// Copies the program folder's regular files, excluded paths and links left
// out, into `copy_dir` and writes its manifest: a compact JSON object from
// each relative path, in byte order, to [size, modification time in ns,
// SHA-256 of the copy]. Stops between files when `cancel` is set.
Status backup_program_dir(const std::filesystem::path& program_dir,
                          const std::filesystem::path& copy_dir, const CancelFlag& cancel);

}  // namespace orvn
