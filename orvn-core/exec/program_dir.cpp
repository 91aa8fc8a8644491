/*
 * Copies a program folder and later puts it back from that copy. backup_program_dir walks the
 * regular files, copies them and writes the manifest last. compare_program_folder walks the folder
 * again and sorts its differences from the manifest into created, restored, removed and polluted;
 * restore_program_folder acts on that diff. restore_package_files serves an installer whose
 * copying stopped half-way and goes by the package list as well. The same exclusions apply to
 * backup, comparison and restore, and a path that a restore declines to touch is named in the
 * returned list.
 */
#include "exec/program_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>

#include "exec/files.hpp"
#include "json/codec.hpp"
#include "json/value.hpp"
#include "manager/digest.hpp"
#include "manager/durable_write.hpp"
#include "manager/paths.hpp"
#include "platform/regular_file.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

// Paths relative to the program folder, matched whole: a file of the same name in another
// subfolder is not covered. Backup, comparison and restore all leave them alone.
constexpr std::array<std::string_view, 5> kSettingsFiles = {
    "reaper.ini", "reaper-kb.ini", "reaper-menu.ini", "reapack.ini", "ReaPack/registry.db"};

// Components without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& path) {
  // Splitting "/a/b/" and "/a/b" gives the same parts, so a trailing separator makes no difference
  // to the comparisons built on this.
  std::vector<fs::path> parts;
  for (const auto& part : path.lexically_normal()) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

bool at_or_below(const fs::path& path, const fs::path& folder) {
  const auto p = components(path);
  const auto f = components(folder);
  // Compares whole components, not characters: "/opt/app2" is not below "/opt/app", while
  // "/opt/app" itself counts. The test is on the text alone and resolves no links.
  return p.size() >= f.size() && std::equal(f.begin(), f.end(), p.begin());
}

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

std::string file_hash_or_empty(const fs::path& path) {
  return file_sha256_hex(path).value_or(std::string());
}

std::optional<std::uint64_t> as_uint(const json::Value& v) {
  // A number of another type, or a string, gives nothing, and nothing never equals a size or time
  // in same_size_and_time.
  if (v.type != json::Value::Type::Uint) return std::nullopt;
  return v.unsigned_;
}

// Size and time as the manifest recorded them, against a file's metadata.
bool same_size_and_time(const json::Value& value, const struct stat& info) {
  const auto& items = value.items;
  // An entry is an array of size, time in nanoseconds and hash, as ProgramBackup::copy_file writes
  // it. A shorter one does not match.
  return items.size() >= 2 && as_uint(items[0]) == static_cast<std::uint64_t>(info.st_size) &&
         as_uint(items[1]) == filetime_to_unix_ns(info);
}

// Whether the saved copy of `rel` is still the file the manifest describes.
bool backup_copy_matches(const fs::path& copy_dir, const fs::path& rel, const json::Value& value) {
  const auto& items = value.items;
  // The hash decides when there is one. It is null when the copy could not be hashed at backup
  // time, and then size and time of the copy have to do.
  if (items.size() >= 3 && items[2].is_string()) {
    return file_hash_or_empty(copy_dir / rel) == items[2].string;
  }
  struct stat info {};
  if (::lstat((copy_dir / rel).c_str(), &info) != 0 || !is_regular(info)) return false;
  return same_size_and_time(value, info);
}

using Manifest = std::map<std::string, json::Value>;

// The members of the JSON object in `file`, named `what` in a refusal.
Result<Manifest> parse_json_object(std::string_view bytes, const fs::path& file,
                                   const char* what) {
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) {
    return fail(CoreError::parse(
        what,
        fmt::format("{}: {}", display_path(file), parsed ? "not a JSON object" : parsed.error())));
  }
  Manifest members;
  for (auto& member : parsed->members) {
    // Of two members with the same key the later one wins.
    members.insert_or_assign(std::move(member.key), std::move(member.value));
  }
  return members;
}

Result<Manifest> read_manifest(const fs::path& copy_dir) {
  const fs::path path = program_manifest_path(copy_dir);
  // Unlike the package list, a missing manifest is an error: without it nothing is known about the
  // copy.
  auto bytes = read_file_bytes(path);
  if (!bytes) return fail(std::move(bytes.error()));
  return parse_json_object(*bytes, path, "program manifest");
}

// The package's list; a run stopped before it was written had copied nothing.
Result<Manifest> read_package(const fs::path& copy_dir) {
  const fs::path path = program_package_path(copy_dir);
  auto bytes = read_file_if_present(path);
  if (!bytes) return fail(std::move(bytes.error()));
  // With an empty list restore_package_files takes no file back and reports each difference from
  // the copy as the user's.
  if (!*bytes) return Manifest{};
  return parse_json_object(**bytes, path, "program package list");
}

// The copy's entry of `rel` when it holds one.
const json::Value* saved_entry(const Manifest& manifest, const std::string& rel) {
  // An entry that is no array counts as none. The pointer reaches into `manifest`, which must
  // outlive it.
  const auto found = manifest.find(rel);
  return found != manifest.end() && found->second.is_array() ? &found->second : nullptr;
}

// The SHA-256 of the bytes the copy holds for an entry: as the manifest
// recorded it, else read off the copy.
std::optional<std::string> saved_digest(const fs::path& copy_dir, const std::string& rel,
                                        const json::Value& entry) {
  const auto& items = entry.items;
  if (items.size() >= 3 && items[2].is_string()) return items[2].string;
  return file_sha256_hex(copy_dir / rel);
}

}  // namespace

fs::path program_copy_dir(const fs::path& backup_dir) { return backup_dir / "program"; }
fs::path program_manifest_path(const fs::path& copy_dir) { return copy_dir / "manifest.json"; }
fs::path program_package_path(const fs::path& copy_dir) {
  // Appended to the folder's name, so the list for ".../program" is ".../program.package.json",
  // beside the copy and not inside it.
  return fs::path(copy_dir) += ".package.json";
}

// Answers true for a path that must be left alone. It is the full-path counterpart of
// RelativeExclusions, which the walks use, so a change to one set of rules belongs in the other
// too.
bool path_within(const ProgramDirExclusions& exclusions, const fs::path& path) {
  if (at_or_below(path, exclusions.copy_dir) ||
      at_or_below(path, exclusions.program_dir / "Orvenast")) {
    return true;
  }
  return std::any_of(kSettingsFiles.begin(), kSettingsFiles.end(), [&](std::string_view name) {
    return same_path(path, exclusions.program_dir / name);
  });
}

namespace {

struct CloseFolder {
  // Closes the descriptor as well, since fdopendir handed it over to the listing.
  void operator()(DIR* listing) const { ::closedir(listing); }
};
using FolderListing = std::unique_ptr<DIR, CloseFolder>;

// Opens a folder for listing without following a link in its place.
Result<FolderListing> open_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!listing) {
    // Saved before close(), which may overwrite errno. The descriptor is still ours to close when
    // fdopendir failed.
    const int saved = errno;
    if (fd >= 0) ::close(fd);
    return fail(CoreError::io(display_path(dir), std::error_code(saved, std::generic_category())));
  }
  return FolderListing(listing);
}

// Visits the regular files below `dir`, depth first with each folder's
// names in byte order; `rel` is `dir` relative to the walk's root. Metadata
// comes from the open folder (no path walk per file), links are neither
// followed nor visited, and what `walk.skip` names is left out whole.
Status walk_folder(const fs::path& dir, const std::string& rel, const FolderWalk& walk) {
  auto listing = open_folder(dir);
  if (!listing) return fail(std::move(listing.error()));
  std::vector<std::string> names;
  // readdir answers null both at the end and on an error; only errno, zeroed beforehand, tells the
  // two apart.
  errno = 0;
  while (const dirent* entry = ::readdir(listing->get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return fail(CoreError::io_errno(display_path(dir)));
  // Readdir promises no order; sorting makes the visits repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string child = rel.empty() ? name : rel + "/" + name;
    // Asked before any metadata is read, so a skipped folder is not entered and nothing below it
    // is visited.
    if (walk.skip && walk.skip(child)) continue;
    struct stat info {};
    // Looks the name up in the open folder, so the listing has to stay open through the loop; each
    // level of depth holds one descriptor. An entry that vanished since the listing ends the walk
    // with an error.
    if (::fstatat(::dirfd(listing->get()), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(CoreError::io_errno(display_path(dir / name)));
    }
    // Stays a success for links, sockets and other special files, which are passed over without a
    // word.
    Status done;
    if (S_ISDIR(info.st_mode)) {
      done = walk_folder(dir / name, child, walk);
    } else if (S_ISREG(info.st_mode)) {
      done = walk.file(child, info);
    }
    if (!done) return done;
  }
  return {};
}

}  // namespace

Status walk_regular_files(const fs::path& root, const FolderWalk& walk) {
  return walk_folder(root, {}, walk);
}

RelativeExclusions::RelativeExclusions(const ProgramDirExclusions& exclusions)
    : folders_{"Orvenast"} {
  const fs::path copy =
      exclusions.copy_dir.lexically_normal().lexically_relative(exclusions.program_dir.lexically_normal());
  // Only a copy inside the program folder needs an entry. For program folder /p, a copy at
  // /p/x/program adds "x/program"; one at /q/program gives a path starting with ".." and adds
  // nothing.
  if (!copy.empty() && *copy.begin() != ".." && copy != ".") folders_.push_back(copy.generic_string());
}

bool RelativeExclusions::operator()(std::string_view rel) const {
  for (const auto& folder : folders_) {
    // The separator check keeps "Orvenast2/a" in the walk while "Orvenast" and "Orvenast/a" are
    // left out. The character is read only when `rel` is longer than the folder's name.
    if (rel.starts_with(folder) && (rel.size() == folder.size() || rel[folder.size()] == '/')) {
      return true;
    }
  }
  return std::find(kSettingsFiles.begin(), kSettingsFiles.end(), rel) != kSettingsFiles.end();
}

Status list_files_recursive(const fs::path& root, const fs::path& dir,
                            std::vector<std::string>& out) {
  const std::string prefix = dir.lexically_relative(root).generic_string();
  // When `dir` is the root itself its relative path is ".", which would give names like "./a"; an
  // empty prefix gives "a". No skip rule is set, so excluded paths are listed too.
  return walk_folder(dir, prefix == "." ? std::string() : prefix,
                     {nullptr, [&](const std::string& rel, const struct stat&) -> Status {
                        out.push_back(rel);
                        return {};
                      }});
}

namespace {

// Two passes: the walk judges each file that is there, then the manifest's unseen keys show what
// is gone. Size and time are compared first, so an unchanged file is not hashed.
Result<ProgramFolderDiff> compare_with_manifest(const fs::path& program_dir,
                                                const fs::path& copy_dir,
                                                const ProgramDirExclusions& exclusions,
                                                const Manifest& manifest) {
  const RelativeExclusions excluded(exclusions);
  ProgramFolderDiff diff;
  std::unordered_set<std::string_view> seen;
  const auto compare_file = [&](const std::string& rel, const struct stat& info) -> Status {
    const auto found = manifest.find(rel);
    // The set holds views, so it must take the manifest's own key; `rel` is gone once the walk
    // moves on.
    if (found != manifest.end()) seen.insert(found->first);
    if (found == manifest.end() || !found->second.is_array()) {
      // The hash noted here is what the file holds now. The restorer compares it again before
      // touching the file, so one changed after this comparison is left alone.
      diff.created.emplace_back(rel, file_hash_or_empty(program_dir / rel));
    } else if (same_size_and_time(found->second, info)) {
      return {};
    } else if (backup_copy_matches(copy_dir, rel, found->second)) {
      // Restorable only because the copy still matches its manifest entry; where the copy has
      // changed as well, the file is polluted.
      diff.restored.emplace_back(rel, file_hash_or_empty(program_dir / rel));
    } else {
      diff.polluted.push_back(rel);
    }
    return {};
  };
  if (auto walked = walk_regular_files(program_dir, {std::cref(excluded), compare_file}); !walked) {
    return fail(std::move(walked.error()));
  }
  for (const auto& [rel, value] : manifest) {
    // A name now taken by a folder or a link was not visited as a file, so it can end up under
    // removed; restore_removed then finds something standing there and leaves it.
    if (!value.is_array() || seen.contains(rel)) continue;
    // Keys come from a file in the user's folder: one that is no plain
    // relative path names nothing of this program folder.
    const auto path = safe_join(program_dir, rel);
    if (!path || excluded(rel)) continue;
    if (backup_copy_matches(copy_dir, rel, value)) {
      diff.removed.push_back(rel);
    } else {
      diff.polluted.push_back(rel);
    }
  }
  return diff;
}

}  // namespace

Result<ProgramFolderDiff> compare_program_folder(const fs::path& program_dir,
                                                 const fs::path& copy_dir,
                                                 const ProgramDirExclusions& exclusions) {
  auto manifest = read_manifest(copy_dir);
  if (!manifest) return fail(std::move(manifest.error()));
  return compare_with_manifest(program_dir, copy_dir, exclusions, *manifest);
}

namespace {

// Restores program files from the copy; every refusal to touch a path is
// recorded in `left` so the caller can name it.
class Restorer {
 public:
  // Keeps references to all three arguments, which must outlive the restorer.
  Restorer(const fs::path& program_dir, const fs::path& copy_dir, std::vector<std::string>& left)
      : program_dir_(program_dir), copy_dir_(copy_dir), left_(left) {}

  // The program folder's path for `rel`, or nothing when it is no plain
  // relative path, is excluded, or passes through a link.
  std::optional<fs::path> target(const std::string& rel) const {
    auto path = safe_join(program_dir_, rel);
    if (!path || path_within({program_dir_, copy_dir_}, *path) ||
        path_crosses_link(program_dir_, *path)) {
      return std::nullopt;
    }
    return path;
  }

  Status put_back(const std::string& rel, const fs::path& path) {
    // A folder that cannot be made, like a failed replacement below, stops the restore with an
    // error; an unreadable copy only puts the path in `left` and lets the rest go on.
    if (auto made = ensure_dir(path.parent_path()); !made) return made;
    const auto copy_path = copy_dir_ / rel;
    auto copy = open_file_no_link(copy_path);
    auto bytes = copy ? read_all(*copy, copy_path) : Result<std::string>(fail(copy.error()));
    if (!bytes) {
      left_.push_back(rel);
      return {};
    }
    // The file is replaced in one step and takes the permission bits of the copy.
    return replace_file_atomically(path, *bytes,
                                   {Durability::RenameOnly, FileMode::fixed(copy->info.st_mode)});
  }

  Status restore_changed(const std::vector<PathDigest>& restored) {
    for (const auto& [rel, installed] : restored) {
      const auto path = target(rel);
      struct stat info {};
      const bool absent = path && ::lstat(path->c_str(), &info) != 0 && errno == ENOENT;
      // Written over only while it still holds the bytes seen by the comparison; a file deleted
      // since then is put back too.
      if (path && (absent || (is_regular(info) && file_hash_or_empty(*path) == installed))) {
        if (auto done = put_back(rel, *path); !done) return done;
      } else {
        left_.push_back(rel);
      }
    }
    return {};
  }

  // Deletes what the installer added and answers the folders those files were in.
  std::vector<fs::path> delete_created(const std::vector<PathDigest>& created) {
    std::vector<fs::path> folders;
    for (const auto& [rel, installed] : created) {
      const auto path = target(rel);
      if (!path) {
        left_.push_back(rel);
        continue;
      }
      // Noted before looking at the file, so the folder of one already gone is still considered
      // for removal. A folder that keeps other files is spared by rmdir.
      folders.push_back(path->parent_path());
      struct stat info {};
      if (::lstat(path->c_str(), &info) != 0 && errno == ENOENT) continue;
      if (!is_regular(info) || file_hash_or_empty(*path) != installed) {
        left_.push_back(rel);
      } else if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
        left_.push_back(rel);
      }
    }
    return folders;
  }

  Status restore_removed(const std::vector<std::string>& removed) {
    for (const auto& rel : removed) {
      const auto path = target(rel);
      struct stat info {};
      // Anything standing at the path, and any lookup error other than "not found", means the path
      // is left alone; only a free name is filled.
      if (!path || ::lstat(path->c_str(), &info) == 0 || errno != ENOENT) {
        left_.push_back(rel);
      } else if (auto done = put_back(rel, *path); !done) {
        return done;
      }
    }
    return {};
  }

  // One file of a package whose copying stopped half-way: taken back only
  // while it holds the package's bytes; the copy's bytes mean it is back
  // already (the installer did not reach it, or an undo put it back). A
  // deleted file's folder joins `folders`.
  Status take_back(const std::string& rel, const json::Value& packaged,
                   const json::Value* saved, std::vector<fs::path>& folders) {
    const auto path = target(rel);
    if (!path) {
      left_.push_back(rel);
      return {};
    }
    struct stat info {};
    const bool absent = ::lstat(path->c_str(), &info) != 0 && errno == ENOENT;
    const auto now = absent ? std::nullopt : file_sha256_hex(*path);
    // For a saved file the work is done when its bytes equal the copy's; for one the copy lacks,
    // when it is absent. Testing `now` first keeps two missing digests from counting as equal.
    if (saved ? now && now == saved_digest(copy_dir_, rel, *saved) : absent) return {};
    // Past this point the file must hold exactly the package's bytes, and a saved one needs an
    // intact copy. A saved file that is now missing has no digest and is left as well.
    if (!now || !packaged.is_string() || *now != packaged.string ||
        (saved && !backup_copy_matches(copy_dir_, rel, *saved))) {
      left_.push_back(rel);
      return {};
    }
    if (saved) return put_back(rel, *path);
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) left_.push_back(rel);
    folders.push_back(path->parent_path());
    return {};
  }

  // Removes the folders that only deleted files needed, deepest first,
  // never the program folder itself nor anything of the working folder.
  void remove_empty_folders(std::vector<fs::path> folders) const {
    std::sort(folders.begin(), folders.end());
    // Several files of one folder add it several times; unique needs the sort before it to see the
    // repeats side by side.
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    std::stable_sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
      return components(a).size() > components(b).size();
    });
    for (fs::path folder : folders) {
      // Climbs while rmdir succeeds. With /p/a/b emptied under program folder /p, it removes b,
      // then a if that is empty too, and stops at /p. A folder with anything left in it makes
      // rmdir fail and ends the climb.
      while (!same_path(folder, program_dir_) && at_or_below(folder, program_dir_) &&
             !at_or_below(folder, program_dir_ / "Orvenast") && ::rmdir(folder.c_str()) == 0) {
        folder = folder.parent_path();
      }
    }
  }

 private:
  const fs::path& program_dir_;
  const fs::path& copy_dir_;
  std::vector<std::string>& left_;
};

}  // namespace

Result<std::vector<std::string>> restore_program_folder(const fs::path& program_dir,
                                                        const fs::path& copy_dir,
                                                        const ProgramFolderDiff& diff) {
  // Polluted files have no matching copy to restore from, so they are reported from the start and
  // not touched.
  std::vector<std::string> left = diff.polluted;
  Restorer restorer(program_dir, copy_dir, left);
  if (auto done = restorer.restore_changed(diff.restored); !done) return fail(done.error());
  // Comes before restore_removed because a created file may stand where a folder is needed: if the
  // installer turned folder "a" into a file, "a/b" can only return once that file is gone.
  auto folders = restorer.delete_created(diff.created);
  if (auto done = restorer.restore_removed(diff.removed); !done) return fail(done.error());
  // Last, so that a folder the restored files went back into is no longer empty and stays.
  restorer.remove_empty_folders(std::move(folders));
  return left;
}

Result<std::vector<std::string>> restore_package_files(const fs::path& program_dir,
                                                       const fs::path& copy_dir) {
  auto manifest = read_manifest(copy_dir);
  if (!manifest) return fail(std::move(manifest.error()));
  auto package = read_package(copy_dir);
  if (!package) return fail(std::move(package.error()));
  auto diff = compare_with_manifest(program_dir, copy_dir, {program_dir, copy_dir}, *manifest);
  if (!diff) return fail(std::move(diff.error()));
  std::vector<std::string> left;
  // Outside the package every difference from the copy is the user's.
  const auto users = [&](const std::string& rel) {
    // Paths in the package are judged by take_back instead, so no path is reported by both.
    if (!package->contains(rel)) left.push_back(rel);
  };
  for (const auto& [rel, digest] : diff->restored) users(rel);
  for (const auto& [rel, digest] : diff->created) users(rel);
  std::ranges::for_each(diff->removed, users);
  std::ranges::for_each(diff->polluted, users);
  Restorer restorer(program_dir, copy_dir, left);
  std::vector<fs::path> folders;
  // Goes through the whole package, not just the differences; a file the installer had not reached
  // yet matches its saved digest and is passed over.
  for (const auto& [rel, packaged] : *package) {
    if (auto done = restorer.take_back(rel, packaged, saved_entry(*manifest, rel), folders); !done) {
      return fail(done.error());
    }
  }
  restorer.remove_empty_folders(std::move(folders));
  // The names come from four lists and then the package loop, so they are put in order once at the
  // end.
  std::ranges::sort(left);
  return left;
}

Result<struct stat> copy_program_file(const fs::path& from, const fs::path& to) {
  // Copied under a temporary name first: `to` appears only by the rename, so a stop in the middle
  // leaves no half-written file under the real name.
  auto temp = copy_file_to_temp(from, to);
  if (!temp) return fail(std::move(temp.error()));
  struct stat info {};
  if (file_calls().rename(temp->c_str(), to.c_str(), 0) != 0 || ::lstat(to.c_str(), &info) != 0) {
    // Saved before unlink, which may overwrite errno.
    const int saved = errno;
    ::unlink(temp->c_str());
    return fail(CoreError::io(display_path(to), std::error_code(saved, std::generic_category())));
  }
  return info;
}

namespace {

// copy_tree_checked: the program folder's regular files, excluded paths and
// links left out, copied under the same relative paths, each entered in the
// manifest as it is copied.
class ProgramBackup {
 public:
  // The copy folder is among the exclusions, so a copy kept inside the program folder does not get
  // copied into itself. The paths and the cancel flag are held by reference.
  ProgramBackup(const fs::path& program_dir, const fs::path& copy_dir, const CancelFlag& cancel)
      : program_dir_(program_dir), copy_dir_(copy_dir), cancel_(cancel),
        excluded_({program_dir, copy_dir}) {}

  Status copy_tree_checked() {
    // Made even when the program folder has no file to copy, as the manifest needs the folder
    // afterwards.
    if (auto made = make_folder(copy_dir_); !made) return made;
    return walk_regular_files(program_dir_,
                              {std::cref(excluded_), [this](const std::string& rel,
                                                            const struct stat&) {
                                 return copy_file(rel);
                               }});
  }

  std::string manifest_json() const {
    json::Out object = json::Out::object();
    for (const auto& [rel, value] : manifest_) object[rel] = value;
    return json::dump_compact(object);
  }

 private:
  Status make_folder(const fs::path& folder) {
    // The walk often visits files of one folder in a row; remembering the last one spares a check
    // for each of them.
    if (folder == last_folder_) return {};
    if (auto made = ensure_dir(folder); !made) return made;
    last_folder_ = folder;
    return {};
  }

  Status copy_file(const std::string& rel) {
    // Checked before each file, so a cancel takes effect between copies and not within one.
    if (cancel_.is_set()) return fail(CoreError::cancelled());
    const fs::path to = copy_dir_ / rel;
    if (auto made = make_folder(to.parent_path()); !made) return made;
    auto info = copy_program_file(program_dir_ / rel, to);
    if (!info) return fail(std::move(info.error()));
    // The copy carries the program file's size and time; its hash is what a
    // later check of the copy compares against.
    const auto digest = file_sha256_hex(to);
    // The entry's order is size, time, hash. A failed hash is stored as null and does not stop the
    // backup; backup_copy_matches then falls back on size and time.
    manifest_[rel] = json::Out::array({static_cast<std::uint64_t>(info->st_size),
                                       filetime_to_unix_ns(*info),
                                       digest ? json::Out(*digest) : json::Out(nullptr)});
    return {};
  }

  const fs::path& program_dir_;
  const fs::path& copy_dir_;
  const CancelFlag& cancel_;
  RelativeExclusions excluded_;
  fs::path last_folder_;
  std::map<std::string, json::Out> manifest_;
};

}  // namespace

Status write_package_files(const fs::path& copy_dir, const PackageFiles& files) {
  json::Out object = json::Out::object();
  // One member per file, path to digest, which is the form take_back compares with: a value that
  // is no string would make it leave the file alone.
  for (const auto& [rel, digest] : files) object[rel] = digest;
  return replace_file_atomically(program_package_path(copy_dir), json::dump_compact(object));
}

Status backup_program_dir(const fs::path& program_dir, const fs::path& copy_dir,
                          const CancelFlag& cancel) {
  ProgramBackup backup(program_dir, copy_dir, cancel);
  if (auto copied = backup.copy_tree_checked(); !copied) return copied;
  // Written only after every file was copied. A backup that failed or was cancelled returns above
  // without writing a manifest, and read_manifest refuses a copy that has none.
  return replace_file_atomically(program_manifest_path(copy_dir), backup.manifest_json());
}

}  // namespace orvn
