#include "backup/restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "backup/entry_names.hpp"
#include "backup/staged_file.hpp"
#include "detect.hpp"
#include "exec/archive.hpp"
#include "manager/digest.hpp"
#include "manager/durable_write.hpp"
#include "manager/paths.hpp"
#include "manager/unique_fd.hpp"
#include "registry/reapack_registry.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyPiece = 1024 * 1024;
constexpr std::size_t kEntryPiece = 256 * 1024;

// The archive's private copy, unnamed where the file system allows, else a
// staged file, removed when the restore ends.
struct WorkingCopy {
  UniqueFd unnamed{-1};
  StagedFile named;
  std::uint64_t size = 0;
  std::string sha256;
  int fd() const { return named.empty() ? unnamed.get() : named.fd(); }
};

Status open_working_copy(const fs::path& work_dir, WorkingCopy& copy) {
  copy.unnamed = UniqueFd(::open(work_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (copy.unnamed.get() >= 0) return {};
  auto named = create_staged_file(work_dir, kStagedArchive);
  if (!named) return fail(std::move(named.error()));
  copy.named = std::move(*named);
  return {};
}

Status copy_archive(const fs::path& archive, WorkingCopy& copy, const std::string& shown_copy) {
  // Regular files only, and the open never waits on a pipe put in its place.
  auto opened = open_regular_file(archive);
  if (!opened) return fail(std::move(opened.error()));
  if (!*opened) return fail(CoreError::io(display_path(archive), std::error_code(ENOENT, std::generic_category())));
  const UniqueFd& source = **opened;
  Sha256Stream digest;
  std::vector<char> buffer(kCopyPiece);
  while (true) {
    const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(CoreError::io_errno(display_path(archive)));
    if (n == 0) break;
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    if (!write_all(copy.fd(), piece)) return fail(CoreError::io_errno(shown_copy));
    digest.update(piece);
    copy.size += piece.size();
  }
  copy.sha256 = digest.finish_hex();
  return {};
}

// libzip reads through a stream of its own, so each handle gets its own
// descriptor of the copy.
ZipHandle open_copy(const ZipCalls& libzip, const WorkingCopy& copy, int flags, int& error) {
  const int fd = ::fcntl(copy.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    error = ZIP_ER_OPEN;
    return nullptr;
  }
  ::lseek(fd, 0, SEEK_SET);
  zip_t* archive = libzip.fdopen(fd, flags, &error);
  if (archive == nullptr) ::close(fd);
  return ZipHandle(archive);
}

// What the central directory says of an entry: the system that made it,
// which decides how its name reads, and the mode bits Unix entries carry.
struct EntryOrigin {
  EntryNaming naming = EntryNaming::Windows;
  zip_uint32_t attributes = 0;
};

EntryOrigin entry_origin(const ZipCalls& libzip, zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (libzip.file_get_external_attributes(archive, index, 0, &system, &attributes) != 0 ||
      system != ZIP_OPSYS_UNIX) {
    return {};
  }
  return {EntryNaming::Unix, attributes};
}

std::expected<std::optional<mode_t>, std::string> entry_mode(const EntryOrigin& origin) {
  if (origin.naming != EntryNaming::Unix) return std::nullopt;
  const auto mode = static_cast<mode_t>(origin.attributes >> 16);
  if ((mode & S_IFMT) != 0 && (mode & S_IFMT) != S_IFREG) return std::unexpected("not a regular file");
  return (mode & 0777) | S_IRUSR | S_IWUSR;
}

// The archive's registry, staged in the work folder before the restore
// takes the registry's write lock, for SQLite to copy into the live file:
// it attaches a file only outside a transaction.
struct IncomingRegistry {
  std::optional<zip_uint64_t> index;  // the entry that brings the registry back
  StagedFile file;                    // its copy; empty when none was made
  std::string failure;                // why the copy cannot be used
  bool usable() const { return !file.empty() && failure.empty(); }
};

// The live registry, from before the safety backup reads it to the end of
// the restore. Its connection closes before the incoming copy goes.
struct HeldRegistry {
  IncomingRegistry incoming;
  // Its write lock, with the incoming copy attached; none where there is no
  // database to write through SQLite.
  std::optional<sql::Connection> lock;
  // The name of the entry copied into it, for a commit that fails.
  std::string copied;
};

struct RestoreRun {
  const ZipCalls& libzip;
  const Install& install;
  zip_t* archive;
  const BackupProgressFn& progress;
  const CancelFlag& cancel;
  RestoreResult result;
  HeldRegistry registry;
  // Where entries were written, flushed once at the end when there were any.
  WrittenFileSystems written;
  bool wrote = false;
};

struct EntryOutcome {
  bool written = false;
  bool left_out = false;
  std::string reason;  // why it was not
};

EntryOutcome refused(std::string reason) { return {.reason = std::move(reason)}; }

// An open entry's data written to `fd`, no byte past the size it declares.
std::expected<void, std::string> copy_entry_data(const ZipCalls& libzip, int fd, zip_file_t* entry,
                                                 std::uint64_t declared, std::vector<char>& buffer) {
  std::uint64_t got = 0;
  while (true) {
    const std::uint64_t room = declared + 1 - got;
    const zip_int64_t n = libzip.fread(entry, buffer.data(), std::min<std::uint64_t>(buffer.size(), room));
    if (n < 0) return std::unexpected(libzip.file_strerror(entry));
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
    if (got > declared) return std::unexpected("entry holds more data than it declares");
    if (!write_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      return std::unexpected(std::strerror(errno));
    }
  }
  if (got < declared) return std::unexpected("entry holds less data than it declares");
  return {};
}

// Who made an entry, and its name as the restore reads it.
struct NamedEntry {
  EntryOrigin origin;
  const char* raw = nullptr;
};

NamedEntry entry_name(const ZipCalls& libzip, zip_t* archive, zip_uint64_t index) {
  const EntryOrigin origin = entry_origin(libzip, archive, index);
  // A Unix name is its file's bytes; a name from elsewhere is decoded from
  // its code page when it is not flagged UTF-8.
  const zip_flags_t encoding = origin.naming == EntryNaming::Unix ? ZIP_FL_ENC_RAW : 0;
  return {origin, libzip.get_name(archive, index, encoding)};
}

EntryOutcome write_entry(RestoreRun& run, zip_uint64_t index, const fs::path& target, const EntryOrigin& origin,
                         zip_file_t* entry, std::vector<char>& buffer) {
  auto mode = entry_mode(origin);
  if (!mode) return refused(mode.error());
  zip_stat_t st;
  run.libzip.stat_init(&st);
  run.libzip.stat_index(run.archive, index, 0, &st);
  auto written = extract_backup_entry(target, entry, st.size, *mode, buffer);
  if (!written) return {.reason = written.error()};
  run.written.note_file(target);
  run.wrote = true;
  return {.written = true};
}

// The registry's entry goes into the live file through SQLite, in the write
// transaction held since before the safety backup: every program that has
// the file open sees one ordinary commit at the end of the restore, and the
// file is never renamed or unlinked under it. Only where there is no
// database to write through is it written as a file.
EntryOutcome restore_registry(RestoreRun& run, zip_uint64_t index, const std::string& name, const fs::path& target,
                              const EntryOrigin& origin, zip_file_t* entry, std::vector<char>& buffer) {
  HeldRegistry& registry = run.registry;
  // The last entry of the name is the one restored, as it would be by files.
  if (registry.incoming.index != index) return {.left_out = true};
  if (registry.lock) {
    if (!registry.incoming.failure.empty()) return refused(registry.incoming.failure);
    auto copied = copy_incoming_registry(*registry.lock);
    if (!copied) return refused(copied.error().text());
    if (*copied == RegistryCopy::Copied) {
      registry.copied = name;
      return {.written = true};
    }
    // No copy gets through a damaged file, which the restore is there to
    // mend: it is replaced as a file, as one that is no database is.
    registry.lock.reset();
  }
  // SQLite's files beside it, of another moment, would be played back into
  // the file written here; with no database to hold, they are no live
  // writer's.
  for (const fs::path& side : registry_side_files(run.install.resource_dir)) {
    if (::unlink(side.c_str()) != 0 && errno != ENOENT) return refused(std::strerror(errno));
  }
  return write_entry(run, index, target, origin, entry, buffer);
}

EntryOutcome restore_entry(RestoreRun& run, zip_uint64_t index, const std::string& name,
                           const EntryOrigin& origin, zip_file_t* entry, std::vector<char>& buffer) {
  const auto target = backup_entry_target(run.install.resource_dir, name, origin.naming);
  if (!target) return refused("unsafe path");
  if (path_crosses_link(run.install.resource_dir, *target)) return refused("path crosses a link");
  // The registry's entry is a committed state of its own; SQLite's files of
  // another moment (in an older archive) would be played back into it.
  if (is_registry_side_file(run.install.resource_dir, *target)) return {.left_out = true};
  if (*target == reapack_registry_path(run.install.resource_dir)) {
    return restore_registry(run, index, name, *target, origin, entry, buffer);
  }
  return write_entry(run, index, *target, origin, entry, buffer);
}

Status restore_entries(RestoreRun& run) {
  const zip_int64_t count = run.libzip.get_num_entries(run.archive, 0);
  std::vector<char> buffer(kEntryPiece);
  BackupProgress report{.total = static_cast<std::uint64_t>(count)};
  for (zip_int64_t i = 0; i < count; ++i) {
    if (run.cancel.is_set()) return fail(CoreError::cancelled());
    const auto index = static_cast<zip_uint64_t>(i);
    const auto [origin, raw] = entry_name(run.libzip, run.archive, index);
    zip_file_t* entry = raw ? run.libzip.fopen_index(run.archive, index, 0) : nullptr;
    if (entry == nullptr) {
      return fail(CoreError::parse("zip", fmt::format("entry {}: {}", i, run.libzip.strerror(run.archive))));
    }
    const std::string name = raw;
    const bool passed_over = name == kBackupManifestEntry || backup_entry_is_folder(name, origin.naming);
    if (!passed_over) {
      const EntryOutcome outcome = restore_entry(run, index, name, origin, entry, buffer);
      if (outcome.written) ++run.result.restored;
      else if (!outcome.left_out) run.result.failed.push_back(fmt::format("{}: {}", replace_invalid_utf8(name), outcome.reason));
    }
    run.libzip.fclose(entry);
    // Every entry looked at counts, so a finished restore ends at its total.
    ++report.done;
    if (run.progress) run.progress(report);
  }
  return {};
}

// The last file entry that would be written to the registry's place; a
// folder entry of its name is passed over, as by the restore itself.
std::optional<zip_uint64_t> registry_entry_index(const ZipCalls& libzip, zip_t* archive, const fs::path& resource_dir) {
  const fs::path registry = reapack_registry_path(resource_dir);
  std::optional<zip_uint64_t> found;
  const zip_int64_t count = libzip.get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const auto [origin, raw] = entry_name(libzip, archive, index);
    if (raw == nullptr || backup_entry_is_folder(raw, origin.naming)) continue;
    if (backup_entry_target(resource_dir, raw, origin.naming) == registry) found = index;
  }
  return found;
}

// The archive's registry staged in the work folder, and made ready for
// SQLite to attach. A failure is kept as the entry's reason, told when its
// turn comes.
void stage_incoming_registry(const ZipCalls& libzip, zip_t* archive, const fs::path& resource_dir,
                             const fs::path& work_dir, IncomingRegistry& incoming) {
  incoming.index = registry_entry_index(libzip, archive, resource_dir);
  if (!incoming.index) return;
  auto staged = create_staged_file(work_dir, kStagedRegistry);
  if (!staged) {
    incoming.failure = staged.error().message();
    return;
  }
  incoming.file = std::move(*staged);
  zip_file_t* entry = libzip.fopen_index(archive, *incoming.index, 0);
  if (entry == nullptr) {
    incoming.failure = libzip.strerror(archive);
    return;
  }
  zip_stat_t st;
  libzip.stat_init(&st);
  libzip.stat_index(archive, *incoming.index, 0, &st);
  std::vector<char> buffer(kEntryPiece);
  auto written = copy_entry_data(libzip, incoming.file.fd(), entry, st.size, buffer);
  libzip.fclose(entry);
  if (!written) {
    incoming.failure = written.error();
    return;
  }
  if (auto ready = prepare_incoming_registry(incoming.file.path()); !ready) incoming.failure = ready.error().text();
}

// The end of a restore that began writing, early or not: what it wrote is
// flushed to disk first, and only then is the registry's copy committed,
// which a restore that ends early or cannot flush takes back instead, so
// the registry is whole as the archive's or as it was before, never a mix.
Result<RestoreResult> finish_restore(RestoreRun& run, Status ended) {
  Status synced = run.wrote ? run.written.sync() : Status{};
  HeldRegistry& registry = run.registry;
  if (ended && synced && registry.lock) {
    auto committed = commit_held_registry(*registry.lock);
    if (!committed && !registry.copied.empty()) {
      --run.result.restored;
      run.result.failed.push_back(fmt::format("{}: {}", replace_invalid_utf8(registry.copied), committed.error().text()));
    }
  }
  // What was not committed is rolled back as the lock goes.
  registry.lock.reset();
  if (!ended) return fail(std::move(ended.error()));
  if (!synced) return fail(std::move(synced.error()));
  return std::move(run.result);
}

std::uint64_t free_space(const fs::path& folder) {
  struct statvfs vfs{};
  if (::statvfs(folder.c_str(), &vfs) != 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

Status check_trust(const fs::path& archive, const fs::path& index_path, const WorkingCopy& copy,
                   bool trust_unverified) {
  const BackupIndex index = load_backup_index(index_path);
  const auto known = index.find(archive_key(archive));
  if (known == index.end()) {
    if (trust_unverified) return {};
    return fail(CoreError::unsupported(
        "this archive was not made by this manager on this computer; confirm that you trust it to "
        "restore it"));
  }
  if (known->second.size != copy.size || !sha256_equal(known->second.sha256, copy.sha256)) {
    return fail(CoreError::unsupported(
        "this backup file was changed after the manager made it (checksum mismatch); it is not restored"));
  }
  return {};
}

// A REAPER running from the installation's program folder writes its
// reaper.ini again when it exits, undoing what a restore brought back.
Status check_reaper_closed(const Install& install) {
  if (!install.program_dir) return {};
  if (const auto pid = reaper_running_check(*install.program_dir)) {
    return fail(CoreError::reaper_running(fmt::format("pid {}", *pid)));
  }
  return {};
}

fs::path restore_work_dir(const fs::path& index_path) {
  return index_path.has_parent_path() ? index_path.parent_path() / "restore-tmp" : fs::path("restore-tmp");
}

}  // namespace

// The private copy of an archive that passed the checks, open for the restore.
struct CheckedRestore::Held {
  const ZipCalls& libzip;
  WorkingCopy copy;
  ZipHandle checked;
};

CheckedRestore::CheckedRestore(std::unique_ptr<Held> held) : held_(std::move(held)) {}
CheckedRestore::CheckedRestore(CheckedRestore&&) noexcept = default;
CheckedRestore::~CheckedRestore() = default;

Result<CheckedRestore> check_restore(const Install& install, const fs::path& backup_dir,
                                     const fs::path& index_path, std::string_view name, bool trust_unverified) {
  if (!check_backup_name(name)) return fail(CoreError::unsupported("invalid backup name"));
  const auto missing = [&] { return CoreError::not_found(fmt::format("backup {}", name)); };
  const fs::path archive = backup_dir / std::string(name);
  struct stat st{};
  if (path_has_nul(archive.native()) || ::stat(archive.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(missing());
  }
  auto libzip = zip_calls();
  if (!libzip) return fail(CoreError::other(std::move(libzip.error())));
  const fs::path work_dir = restore_work_dir(index_path);
  std::error_code ec;
  fs::create_directories(work_dir, ec);
  if (ec) return fail(CoreError::io(display_path(work_dir), ec));
  // What restores that were killed left behind goes first.
  remove_abandoned_staged_files(work_dir);
  auto held = std::make_unique<CheckedRestore::Held>(**libzip);
  WorkingCopy& copy = held->copy;
  if (auto opened = open_working_copy(work_dir, copy); !opened) return fail(std::move(opened.error()));
  const std::string shown_copy = display_path(copy.named.empty() ? work_dir : copy.named.path());
  if (auto copied = copy_archive(archive, copy, shown_copy); !copied) return fail(std::move(copied.error()));

  int error = 0;
  std::optional<BackupManifest> manifest;
  if (const ZipHandle plain = open_copy(**libzip, copy, ZIP_RDONLY, error)) manifest = read_backup_manifest(plain.get());
  if (!manifest) return fail(missing());
  if (manifest->installId != install.id) {
    return fail(CoreError::unsupported("this backup belongs to another installation"));
  }
  if (auto trusted = check_trust(archive, index_path, copy, trust_unverified); !trusted) {
    return fail(std::move(trusted.error()));
  }
  if (auto closed = check_reaper_closed(install); !closed) return fail(std::move(closed.error()));
  held->checked = open_copy(**libzip, copy, ZIP_RDONLY | ZIP_CHECKCONS, error);
  if (!held->checked) return fail(CoreError::parse("zip", zip_error_text(error)));
  if (auto fits = check_unpacked_size(held->checked.get(), install.resource_dir, free_space(install.resource_dir));
      !fits) {
    return fail(std::move(fits.error()));
  }
  return CheckedRestore(std::move(held));
}

Result<RestoreResult> restore_checked(CheckedRestore& checked, const Install& install, const fs::path& backup_dir,
                                      const fs::path& index_path, const BackupProgressFn& progress,
                                      const CancelFlag& cancel) {
  CheckedRestore::Held& held = *checked.held_;
  RestoreRun run{held.libzip, install, held.checked.get(), progress, cancel, {}, {}, {}};
  stage_incoming_registry(held.libzip, held.checked.get(), install.resource_dir, restore_work_dir(index_path),
                          run.registry.incoming);
  // Held from before the safety backup reads the registry until the
  // restore ends: a commit another program saw succeed is in the safety
  // backup, a later one is refused to that program, and the registry takes
  // the archive's contents while no other program is in a write of its own.
  IncomingRegistry& incoming = run.registry.incoming;
  auto registry_lock = hold_registry_write_lock(install.resource_dir, incoming.usable() ? incoming.file.path() : fs::path());
  if (!registry_lock) return fail(std::move(registry_lock.error()));
  if (*registry_lock) {
    run.registry.lock = std::move((*registry_lock)->connection);
    if (incoming.usable()) incoming.failure = std::move((*registry_lock)->incoming_refused);
  }
  auto safety = write_backup(install, backup_dir, index_path, kBackupKindPreRestore, {}, cancel);
  if (!safety) return fail(std::move(safety.error()));
  run.result.safety = std::move(*safety);
  // The safety backup takes a while, and REAPER may have been started meanwhile.
  if (auto closed = check_reaper_closed(install); !closed) return fail(std::move(closed.error()));
  // A flush that fails names the resource folder where it can.
  run.written.note(install.resource_dir);
  Status ended = restore_entries(run);
  return finish_restore(run, std::move(ended));
}

Result<RestoreResult> restore_from_backup(const Install& install, const fs::path& backup_dir,
                                          const fs::path& index_path, std::string_view name,
                                          bool trust_unverified, const BackupProgressFn& progress,
                                          const CancelFlag& cancel) {
  auto checked = check_restore(install, backup_dir, index_path, name, trust_unverified);
  if (!checked) return fail(std::move(checked.error()));
  return restore_checked(*checked, install, backup_dir, index_path, progress, cancel);
}

Status check_unpacked_size(zip_t* archive, const fs::path& folder, std::uint64_t free_bytes) {
  auto libzip = zip_calls();
  if (!libzip) return fail(CoreError::other(std::move(libzip.error())));
  std::uint64_t declared = 0;
  const zip_int64_t count = (*libzip)->get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    (*libzip)->stat_init(&st);
    if ((*libzip)->stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
      declared = st.size > UINT64_MAX - declared ? UINT64_MAX : declared + st.size;
    }
  }
  if (declared <= free_bytes) return {};
  return fail(CoreError::io(display_path(folder),
                            fmt::format("not enough free space: the archive holds {} bytes, {} are free",
                                        declared, free_bytes)));
}

std::expected<void, std::string> extract_backup_entry(const fs::path& target, zip_file_t* entry,
                                                      std::uint64_t declared, std::optional<mode_t> mode,
                                                      std::vector<char>& buffer) {
  auto libzip = zip_calls();
  if (!libzip) return std::unexpected(std::move(libzip.error()));
  const auto system_error = [] { return std::string(std::strerror(errno)); };
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  TempFile temp_file = create_temp_file(target, 0644);
  UniqueFd& fd = temp_file.fd;
  const fs::path& temp = temp_file.path;
  if (fd.get() < 0) return std::unexpected(system_error());
  const auto failed = [&](std::string reason) {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(reason));
  };
  if (auto copied = copy_entry_data(**libzip, fd.get(), entry, declared, buffer); !copied) return failed(copied.error());
  if (mode && ::fchmod(fd.get(), *mode) != 0) return failed(system_error());
  if (::close(fd.release()) != 0) return failed(system_error());
  if (file_calls().rename(temp.c_str(), target.c_str(), 0) != 0) return failed(system_error());
  return {};
}

}  // namespace orvn
