#include "backup/writer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "backup/entry_names.hpp"
#include "backup/entry_pipeline.hpp"
#include "backup/zip_writer.hpp"
#include "exec/files.hpp"
#include "manager/durable_write.hpp"
#include "manager/paths.hpp"
#include "manager/timefmt.hpp"
#include "manager/unique_fd.hpp"
#include "platform/zip_calls.hpp"
#include "registry/reapack_registry.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorkingFolder = "orvenast";
constexpr std::string_view kPartSuffix = ".part";
constexpr std::size_t kLabelLimit = 40;
constexpr std::time_t kZipEpoch = 315'532'800;  // 1980-01-01T00:00:00Z
constexpr std::array<std::string_view, 13> kStoredExtensions{
    "flac", "opus", "wav", "mp3", "ogg", "zip", "7z", "png", "jpg", "jpeg", "webp", "mp4", "mov"};

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string clean_label(std::string_view label) {
  std::string out;
  for (const char c : label) {
    if (is_ascii_alnum(c)) out += c;
    else if (out.empty() || out.back() != '-') out += '-';
  }
  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "REAPER";
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  return out.substr(0, kLabelLimit);
}

struct Walk {
  std::vector<SourceFile> files;
  std::uint64_t skipped = 0;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Whether the restore would write the entry of this name back to this very
// file. The manifest's name at the top is taken, and names the restore
// refuses (Windows device names, control characters) would be lost there.
bool name_restores_here(const fs::path& root, std::string_view relative) {
  return relative != kBackupManifestEntry && backup_entry_target(root, relative, EntryNaming::Unix);
}

// Files below `root`, in no order. Only regular files are taken; links are
// never followed. A file whose name could not come back is skipped.
Walk walk_resource_folder(const fs::path& root, const std::optional<fs::path>& excluded) {
  Walk walk;
  std::vector<std::pair<fs::path, std::string>> stack{{root, std::string()}};
  while (!stack.empty()) {
    auto [folder, prefix] = std::move(stack.back());
    stack.pop_back();
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) {
      ++walk.skipped;
      continue;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (prefix.empty() && ascii_lower(name) == kWorkingFolder) continue;
      struct stat st{};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      fs::path path = folder / name;
      if (S_ISLNK(st.st_mode) || (excluded && path == *excluded)) continue;
      std::string relative = prefix.empty() ? std::string(name) : fmt::format("{}/{}", prefix, name);
      if (S_ISDIR(st.st_mode)) {
        stack.emplace_back(std::move(path), std::move(relative));
      } else if (S_ISREG(st.st_mode) && !name.ends_with(kPartSuffix) && !is_registry_side_file(root, path)) {
        if (!name_restores_here(root, relative)) {
          ++walk.skipped;
          continue;
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        walk.files.push_back(SourceFile{.path = std::move(path),
                                        .name = std::move(relative),
                                        .listed_size = size,
                                        .deflated = false,
                                        .large = size > kLargeEntryThreshold});
        walk.files.back().deflated = !entry_is_stored(walk.files.back().name);
      }
    }
  }
  return walk;
}

// The registry's entry holds what SQLite reads under its lock rather than
// the file as it stands, since REAPER may commit to it while the folder is
// read.
Status hold_registry_image(const fs::path& resource_dir, std::vector<SourceFile>& files) {
  const fs::path registry = reapack_registry_path(resource_dir);
  const auto file = std::ranges::find(files, registry, &SourceFile::path);
  if (file == files.end()) return {};
  auto image = reapack_registry_image(resource_dir);
  if (!image) return fail(std::move(image.error()));
  if (!*image) return {};
  struct stat st{};
  const bool listed = ::lstat(registry.c_str(), &st) == 0;
  file->listed_size = (*image)->size();
  file->large = file->listed_size > kLargeEntryThreshold;
  file->held = HeldContent{.opened = {true, listed ? st.st_mtime : 0, listed ? st.st_mode : 0},
                           .bytes = std::move(**image)};
  return {};
}

// The backup folder as the walk meets it, when it lies inside the resource
// folder, so an archive never holds the earlier archives.
std::optional<fs::path> excluded_backup_folder(const fs::path& resource_dir, const fs::path& backup_dir) {
  std::error_code ec;
  const fs::path resource = fs::canonical(resource_dir, ec);
  if (ec) return std::nullopt;
  const fs::path backups = fs::canonical(backup_dir, ec);
  if (ec) return std::nullopt;
  const fs::path relative = backups.lexically_relative(resource);
  if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
  return resource_dir / relative;
}

std::string candidate_name(std::string_view stem, unsigned n) {
  return n == 1 ? fmt::format("{}.zip", stem) : fmt::format("{}-{}.zip", stem, n);
}

bool name_taken(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// A free name: neither it nor its ".part" form exists.
bool name_free(const fs::path& final_path) {
  return !name_taken(final_path) && !name_taken(fs::path(final_path.native() + std::string(kPartSuffix)));
}

// The archive while it is written: unnamed, or "<name>.part" where the file
// system has no unnamed files (then its final name is fixed already). An
// unnamed one is named in errors by the name it is meant to get.
struct ArchiveFile {
  UniqueFd fd{-1};
  fs::path part;
  fs::path final_path;
  fs::path intended;
  ArchiveFile() = default;
  ~ArchiveFile() {
    if (!part.empty()) ::unlink(part.c_str());
  }
  std::string shown() const { return display_path(part.empty() ? intended : part); }
};

Result<std::unique_ptr<ArchiveFile>> create_archive_file(const fs::path& folder, std::string_view stem) {
  auto file = std::make_unique<ArchiveFile>();
  file->intended = folder / candidate_name(stem, 1);
  file->fd = UniqueFd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
  if (file->fd.get() >= 0) return file;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return fail(CoreError::io_errno(display_path(folder)));
  }
  for (unsigned n = 1;; ++n) {
    const fs::path final_path = folder / candidate_name(stem, n);
    if (!name_free(final_path)) continue;
    const fs::path part = final_path.native() + std::string(kPartSuffix);
    file->fd = UniqueFd(::open(part.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644));
    if (file->fd.get() < 0 && errno == EEXIST) continue;
    if (file->fd.get() < 0) return fail(CoreError::io_errno(display_path(part)));
    file->part = part;
    file->final_path = final_path;
    return file;
  }
}

// Gives the finished, synced archive its name; a name taken meanwhile moves
// it on to the next one.
Result<fs::path> publish_archive(ArchiveFile& file, const fs::path& folder, std::string_view stem) {
  if (::fsync(file.fd.get()) != 0) return fail(CoreError::io_errno(file.shown()));
  if (!file.part.empty()) {
    if (::renameat2(AT_FDCWD, file.part.c_str(), AT_FDCWD, file.final_path.c_str(), RENAME_NOREPLACE) != 0) {
      return fail(CoreError::io_errno(display_path(file.final_path)));
    }
    file.part.clear();
    // The archive is named and whole; a name lost to a power cut only
    // leaves the index listing an archive that is gone, as a deletion would.
    (void)sync_folder(file.final_path.parent_path());
    return file.final_path;
  }
  const std::string self = fmt::format("/proc/self/fd/{}", file.fd.get());
  for (unsigned n = 1;; ++n) {
    const fs::path final_path = folder / candidate_name(stem, n);
    if (!name_free(final_path)) continue;
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, final_path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      (void)sync_folder(final_path.parent_path());
      return final_path;
    }
    if (errno != EEXIST) return fail(CoreError::io_errno(display_path(final_path)));
  }
}

Status write_manifest_entry(ZipWriter& zip, const BackupManifest& manifest) {
  std::string text;
  try {
    text = json::to_pretty(manifest);
  } catch (const std::exception& e) {
    return fail(CoreError::parse("manifest", e.what()));
  }
  auto packed = deflate_raw(text);
  if (!packed) return fail(std::move(packed.error()));
  const ZipEntryStart start{.name = std::string(kBackupManifestEntry), .mtime = kZipEpoch};
  if (auto begun = zip.begin_entry(start); !begun) return begun;
  if (auto written = zip.write(*packed); !written) return written;
  const auto crc = crc32_z(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(text.data()), text.size());
  return zip.end_entry({static_cast<std::uint32_t>(crc), text.size(), packed->size()});
}

struct Totals {
  std::uint64_t files = 0;
  std::uint64_t listed_bytes = 0;
};

// One opened file's entry, its data taken from the pipeline as it comes.
Status copy_entry(ZipWriter& zip, EntryPipeline& pipeline, std::size_t i, const SourceFile& file,
                  const OpenedSource& opened, BackupManifest& manifest) {
  const ZipEntryStart start{.name = file.name,
                            .deflated = file.deflated,
                            .large = file.large,
                            .mtime = opened.mtime,
                            .mode = opened.mode};
  if (auto begun = zip.begin_entry(start); !begun) return begun;
  while (auto piece = pipeline.next_piece(i)) {
    if (auto written = zip.write(*piece); !written) return written;
  }
  SourceEnd end = pipeline.end(i);
  if (end.error) return fail(std::move(*end.error));
  if (auto ended = zip.end_entry({end.crc, end.size, end.packed}); !ended) return ended;
  ++manifest.files;
  manifest.bytes += end.size;
  return {};
}

// Every file entry in order, then the manifest; the counts go into `manifest`.
Status write_entries(ZipWriter& zip, const std::vector<SourceFile>& files, BackupManifest& manifest,
                     const Totals& totals, const BackupProgressFn& progress, const CancelFlag& cancel) {
  EntryPipeline pipeline(files, backup_worker_count());
  BackupProgress report{.total = totals.files, .bytes_total = totals.listed_bytes};
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (cancel.is_set()) return fail(CoreError::cancelled());
    const SourceFile& file = files[i];
    const OpenedSource opened = pipeline.opened(i);
    if (opened.opened) {
      if (auto copied = copy_entry(zip, pipeline, i, file, opened, manifest); !copied) return copied;
    } else {
      pipeline.end(i);
      ++manifest.skipped;
    }
    // A skipped file counts as looked at too, so a finished backup ends at its total.
    ++report.done;
    report.bytes_done += file.listed_size;
    if (progress) progress(report);
  }
  if (auto written = write_manifest_entry(zip, manifest); !written) return written;
  return zip.finish();
}

}  // namespace

std::string backup_file_stem(std::string_view label, std::string_view created, std::string_view kind) {
  std::string time(created.substr(0, created.find_last_not_of('Z') + 1));
  std::replace(time.begin(), time.end(), 'T', '_');
  std::replace(time.begin(), time.end(), ':', '-');
  const std::string_view suffix = kind == kBackupKindPreRestore ? "_before-restore" : "";
  return fmt::format("{}_{}{}", clean_label(label), time, suffix);
}

bool entry_is_stored(std::string_view entry_name) {
  const std::size_t dot = entry_name.rfind('.');
  const std::string extension = ascii_lower(dot == entry_name.npos ? entry_name : entry_name.substr(dot + 1));
  return std::find(kStoredExtensions.begin(), kStoredExtensions.end(), extension) != kStoredExtensions.end();
}

Status check_backup(const Install& install, const fs::path& backup_dir, const fs::path& index_path) {
  const fs::path& resource_dir = install.resource_dir;
  struct stat st{};
  if (path_has_nul(resource_dir.native()) || ::stat(resource_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(CoreError::not_found("folder " + display_path(resource_dir)));
  }
  if (auto checked = check_no_nul(backup_dir); !checked) return fail(std::move(checked.error()));
  // The finished archive is read back before it is listed; without libzip
  // it could not be, and the whole write would be wasted.
  if (auto libzip = zip_calls(); !libzip) return fail(CoreError::other(std::move(libzip.error())));
  // Nor could it be listed in an index that cannot be read.
  return change_backup_index(index_path, [](BackupIndex&) { return false; });
}

Result<BackupRow> write_backup(const Install& install, const fs::path& backup_dir,
                               const fs::path& index_path, std::string_view kind,
                               const BackupProgressFn& progress, const CancelFlag& cancel) {
  if (auto checked = check_backup(install, backup_dir, index_path); !checked) return fail(std::move(checked.error()));
  const fs::path& resource_dir = install.resource_dir;
  std::error_code ec;
  fs::create_directories(backup_dir, ec);
  if (ec) return fail(CoreError::io(display_path(backup_dir), ec));

  Walk walk = walk_resource_folder(resource_dir, excluded_backup_folder(resource_dir, backup_dir));
  if (auto held = hold_registry_image(resource_dir, walk.files); !held) return fail(std::move(held.error()));
  std::sort(walk.files.begin(), walk.files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.name < b.name; });
  Totals totals{.files = walk.files.size()};
  for (const SourceFile& file : walk.files) totals.listed_bytes += file.listed_size;

  BackupManifest manifest{.created = backup_time_text(),
                          .kind = std::string(kind),
                          .label = install.label,
                          .installId = install.id,
                          .source = resource_dir.string(),
                          .skipped = walk.skipped};
  const std::string stem = backup_file_stem(install.label, manifest.created, kind);
  auto file = create_archive_file(backup_dir, stem);
  if (!file) return fail(std::move(file.error()));
  {
    ZipWriter zip((*file)->fd.get(), (*file)->shown());
    if (auto written = write_entries(zip, walk.files, manifest, totals, progress, cancel); !written) {
      return fail(std::move(written.error()));
    }
  }
  auto archive = publish_archive(**file, backup_dir, stem);
  if (!archive) return fail(std::move(archive.error()));
  file->reset();

  const auto stored = read_backup_manifest(*archive);
  if (!stored) return fail(CoreError::other("backup written but not readable"));
  const auto size = fs::file_size(*archive, ec);
  auto sha256 = archive_sha256(*archive);
  if (!sha256) return fail(std::move(sha256.error()));
  const std::string key = archive_key(*archive);
  BackupIndex updated;
  auto saved = change_backup_index(index_path, [&](BackupIndex& index) {
    index[key] = Known{ec ? 0 : static_cast<std::uint64_t>(size), *sha256};
    updated = index;
    return true;
  });
  if (!saved) return fail(std::move(saved.error()));
  return backup_row(*archive, *stored, updated);
}

}  // namespace orvn
