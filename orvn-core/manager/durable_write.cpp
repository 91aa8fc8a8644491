#include "manager/durable_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "manager/paths.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

int system_rename(const char* from, const char* to, unsigned flags) {
  if (flags == 0) return ::rename(from, to);
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}

constexpr FileCalls kSystemCalls{::read, ::write, ::fsync, system_rename, ::syncfs};

// Only a test replaces it, through ScopedFileCalls.
std::atomic<const FileCalls*> calls_in_force{&kSystemCalls};

// Separate from the journal counter; with the process id it makes every
// temporary name of every process distinct.
std::atomic<std::uint64_t> temp_name_counter{0};

CoreError io_error(const fs::path& path, int error) {
  return CoreError::io(display_path(path), std::error_code(error, std::generic_category()));
}

fs::path temp_path(const fs::path& target, TempName name) {
  switch (name) {
    case TempName::Extension: return atomic_temp_path(target);
    case TempName::Counted: return next_temp_path(target);
    case TempName::Process: break;
  }
  fs::path temp = target;
  temp += fmt::format(".tmp-{}", ::getpid());
  return temp;
}

int create_new(const fs::path& file, mode_t mode) {
  return ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
}

// A fresh file at `temp`, its folders made on the first miss (which saves a
// look at them for every file), never one opened through whatever was left
// or planted at the name.
Result<int> create_temp_file(const fs::path& temp, mode_t mode) {
  int fd = create_new(temp, mode);
  const fs::path parent = temp.parent_path();
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR) && !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(CoreError::io(display_path(parent), ec));
    fd = create_new(temp, mode);
  }
  if (fd < 0 && errno == EEXIST) {
    if (::unlink(temp.c_str()) != 0) return fail(io_error(temp, errno));
    fd = create_new(temp, mode);
  }
  if (fd < 0) return fail(io_error(temp, errno));
  return fd;
}

// The permissions to set on the new file, or nothing to leave those it was
// created with.
std::optional<mode_t> mode_to_set(const fs::path& target, const FileMode& mode) {
  struct stat old{};
  if (mode.keep_replaced && ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    return old.st_mode & 07777;
  }
  if (mode.exact) return mode.bits;
  return std::nullopt;
}

// The bytes are in the temporary file, and on disk when `how` asks, before
// the rename: a crash leaves the old file or the new one.
Status write_temp_file(const fs::path& temp, const fs::path& target, std::string_view bytes,
                       const FileWrite& how) {
  auto fd = create_temp_file(temp, how.mode.bits);
  if (!fd) return fail(std::move(fd.error()));
  const std::optional<mode_t> mode = mode_to_set(target, how.mode);
  bool ok = (!mode || ::fchmod(*fd, *mode) == 0) && write_all(*fd, bytes) &&
            (how.durability != Durability::Synced || file_calls().sync(*fd) == 0);
  int saved = errno;
  if (::close(*fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok) return {};
  // A partial copy left behind would only take space.
  ::unlink(temp.c_str());
  return fail(io_error(temp, saved));
}

// Swaps the new file with an existing regular target and removes the old
// one, now at the temporary name; false when there is no such target to
// swap with.
bool exchange_with_target(const fs::path& temp, const fs::path& target) {
  struct stat st{};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (file_calls().rename(temp.c_str(), target.c_str(), RENAME_EXCHANGE) != 0) return false;
  ::unlink(temp.c_str());
  return true;
}

Status put_in_place(const fs::path& temp, const fs::path& target, const FileWrite& how) {
  if (how.durability == Durability::Unflushed && exchange_with_target(temp, target)) return {};
  if (file_calls().rename(temp.c_str(), target.c_str(), 0) != 0) {
    const int saved = errno;
    if (how.temp != TempName::Extension) ::unlink(temp.c_str());
    return fail(io_error(target, saved));
  }
  if (how.durability == Durability::Synced) sync_folder(target.parent_path());
  return {};
}

// A rename that fails with EEXIST instead of replacing an earlier copy.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
  if (file_calls().rename(from.c_str(), to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // The file system cannot refuse to replace; a look first does as well for
  // the callers, which move a file aside one at a time.
  struct stat st{};
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return file_calls().rename(from.c_str(), to.c_str(), 0) == 0;
}

}  // namespace

const FileCalls& file_calls() { return *calls_in_force.load(std::memory_order_acquire); }

const FileCalls& system_file_calls() { return kSystemCalls; }

ScopedFileCalls::ScopedFileCalls(const FileCalls& calls)
    : calls_(calls), previous_(calls_in_force.exchange(&calls_, std::memory_order_acq_rel)) {}

ScopedFileCalls::~ScopedFileCalls() { calls_in_force.store(previous_, std::memory_order_release); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = file_calls().write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Status replace_file_atomically(const fs::path& path, std::string_view bytes, const FileWrite& how) {
  if (auto checked = check_no_nul(path); !checked) return checked;
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return fail(io_error(path, EISDIR));
  const fs::path temp = temp_path(path, how.temp);
  if (auto written = write_temp_file(temp, path, bytes, how); !written) return written;
  return put_in_place(temp, path, how);
}

fs::path atomic_temp_path(const fs::path& target) { return sibling_with_extension(target, "orvn-tmp"); }

fs::path next_temp_path(const fs::path& target) {
  const std::uint64_t n = temp_name_counter.fetch_add(1);
  return target.parent_path() /
         fmt::format("{}.orvn-tmp-{}-{}", target.filename().native(), ::getpid(), n);
}

fs::path sibling_with_extension(const fs::path& target, std::string_view extension) {
  std::string name = target.filename().native();
  const std::size_t dot = name.rfind('.');
  if (dot == name.npos || dot == 0) name += '.';
  else name.erase(dot + 1);
  name += extension;
  return target.parent_path() / name;
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)file_calls().sync(fd);
  ::close(fd);
}

Status sync_file_system(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(CoreError::io_errno(display_path(path)));
  const bool synced = file_calls().sync_file_system(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!synced) return fail(io_error(path, saved));
  return {};
}

void WrittenFileSystems::note(const fs::path& folder) {
  // Runs write many files into few folders.
  if (folder == last_) return;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return;
  by_device_.try_emplace(static_cast<std::uint64_t>(st.st_dev), folder);
  last_ = folder;
}

Status WrittenFileSystems::sync() const {
  Status first;
  for (const auto& [device, folder] : by_device_) {
    if (auto synced = sync_file_system(folder); !synced && first) first = synced;
  }
  return first;
}

Result<fs::path> move_aside_damaged(const fs::path& file, std::string_view stamp) {
  if (auto checked = check_no_nul(file); !checked) return fail(std::move(checked.error()));
  const std::string base = fmt::format("{}.corrupt-{}", file.filename().native(), stamp);
  for (int n = 0; n < 1000; ++n) {
    const fs::path aside = file.parent_path() / (n == 0 ? base : fmt::format("{}-{}", base, n));
    if (rename_no_replace(file, aside)) return aside;
    if (errno != EEXIST) return fail(CoreError::io_errno(display_path(file)));
  }
  return fail(io_error(file, EEXIST));
}

}  // namespace orvn
