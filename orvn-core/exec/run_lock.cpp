#include "exec/run_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "exec/files.hpp"
#include "exec/journal_files.hpp"
#include "manager/durable_write.hpp"
#include "manager/paths.hpp"
#include "registry/reapack_registry.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The lock file exists once the folder does; the folder is made only for a
// new installation.
Result<UniqueFd> open_lock_file(const Install& install, FolderUse use) {
  if (use != FolderUse::MayCreate && !is_folder(install.resource_dir)) {
    return fail(CoreError::other(
        fmt::format("The installation folder is missing: {}", display_path(install.resource_dir))));
  }
  const fs::path folder = work_dir(install);
  if (use == FolderUse::MayCreate) {
    if (auto made = ensure_dir(folder); !made) return fail(std::move(made.error()));
  } else if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail(CoreError::io_errno(display_path(folder)));
  }
  const fs::path file = folder / "run.lock";
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail(CoreError::io_errno(display_path(file)));
  return fd;
}

// Whether the lock file could not be made for want of write access: the
// first of the file, its folder and the resource folder that exists is the
// one its making needed to write.
bool lock_file_unwritable(const Install& install) {
  const fs::path folder = work_dir(install);
  for (const fs::path& path : {folder / "run.lock", folder, install.resource_dir}) {
    if (::faccessat(AT_FDCWD, path.c_str(), F_OK, AT_EACCESS) != 0) continue;
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && (errno == EROFS || errno == EACCES);
  }
  return false;
}

// A registry write killed before its commit leaves a journal beside the
// database. Opening the registry lets SQLite roll back one that is hot; one
// still there afterwards was never hot (empty, or its header unwritten) and
// goes, unless another program holds the registry and it may be that
// program's own.
void clear_registry_journal(const Install& install) {
  const fs::path journal = reapack_registry_path(install.resource_dir) += "-journal";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(journal, ec))) return;
  auto registry = open_reapack_registry(install.resource_dir, RegistryAccess::ReadWrite);
  if (!registry || !*registry || (*registry)->in_use) return;
  registry->reset();
  fs::remove(journal, ec);
}

// What a killed run left: its stage folder, the temporary files of the
// writes it was making, in the resource folder and in a program folder kept
// elsewhere, and a registry journal its kill cut short.
void clear_killed_run(const Install& install) {
  std::error_code ec;
  fs::remove_all(work_dir(install) / "stage", ec);
  clear_registry_journal(install);
  remove_leftover_temporaries(install.resource_dir);
  if (install.program_dir && canonical_plain_path(*install.program_dir) != canonical_plain_path(install.resource_dir)) {
    remove_leftover_temporaries(*install.program_dir);
  }
}

}  // namespace

RunLock::~RunLock() {
  if (fd_.get() < 0) return;
  // An empty file tells the next run that this one ended.
  (void)::ftruncate(fd_.get(), 0);
}

Result<std::optional<RunLock>> lock_installation(const Install& install, FolderUse use) {
  auto fd = open_lock_file(install, use);
  if (!fd && use == FolderUse::ReadsOnly && lock_file_unwritable(install)) return RunLock(UniqueFd(-1));
  if (!fd) return fail(std::move(fd.error()));
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    return fail(CoreError::io_errno(display_path(work_dir(install) / "run.lock")));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0 && st.st_size > 0) clear_killed_run(install);
  const std::string holder = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd->get(), 0) != 0 || ::pwrite(fd->get(), holder.data(), holder.size(), 0) < 0) {
    return fail(CoreError::io_errno(display_path(work_dir(install) / "run.lock")));
  }
  return RunLock(std::move(*fd));
}

void remove_leftover_temporaries(const fs::path& folder) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    if (entry.is_symlink(ec)) continue;
    if (entry.is_regular_file(ec) && is_temp_file_name(entry.path().filename().native())) {
      fs::remove(entry.path(), ec);
      ec.clear();
    }
  }
}

}  // namespace orvn
