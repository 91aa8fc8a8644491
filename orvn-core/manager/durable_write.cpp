#include "manager/durable_write.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

int system_create(const char* path, mode_t mode) {
  return ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

int system_stat(const char* path, struct stat* info) { return ::stat(path, info); }

constexpr FileCalls kSystemCalls{system_create, ::read, ::write, ::fsync, system_rename, ::syncfs, system_stat};

// Only a test replaces it, through ScopedFileCalls.
std::atomic<const FileCalls*> calls_in_force{&kSystemCalls};

constexpr std::string_view kTempMarker = ".orvn-";
constexpr std::string_view kTempAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
// 60 random bits: no file of anyone else's has the name by chance.
constexpr std::size_t kTempRandomLength = 12;
// Bytes of the target's name kept, which tell a person what a left-over
// temporary file was; the rest is left out so any target's fits.
constexpr std::size_t kTempHeadLimit = 32;
// Names taken one after another mean someone plants them on purpose.
constexpr int kTempNameAttempts = 100;

// Drawn once per process: a run names thousands of files, and a system
// call for each name would show. Should the system give nothing, the names
// are still distinct, only predictable; the exclusive create keeps them safe.
std::uint64_t temp_name_key() {
  std::uint64_t key = 0;
  (void)::getrandom(&key, sizeof key, 0);
  return key;
}

// The bits of one name (splitmix64): one counter for all threads, and the
// process id mixed in so that a forked process draws other names than the
// one it was forked from.
std::uint64_t next_temp_name_bits() {
  static const std::uint64_t key = temp_name_key();
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t z = key + counter.fetch_add(1, std::memory_order_relaxed) * 0x9e3779b97f4a7c15ULL +
                    static_cast<std::uint64_t>(::getpid()) * 0xd1342543de82ef95ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// What of the target's name a temporary name keeps: its first bytes, cut
// between characters, so that the name reads well where it is shown.
std::string_view temp_name_head(std::string_view target_name) {
  std::size_t head = std::min(target_name.size(), kTempHeadLimit);
  while (head > 1 && head < target_name.size() && (target_name[head] & 0xC0) == 0x80) --head;
  return target_name.substr(0, head);
}

std::string temp_file_name(std::string_view target_name) {
  std::string name(temp_name_head(target_name));
  name += kTempMarker;
  std::uint64_t bits = next_temp_name_bits();
  for (std::size_t i = 0; i < kTempRandomLength; ++i, bits >>= 5) name += kTempAlphabet[bits & 31];
  return name;
}

CoreError io_error(const fs::path& path, int error) {
  return CoreError::io(display_path(path), std::error_code(error, std::generic_category()));
}

// A fresh temporary file for `target`, its folders made on the first miss
// (which saves a look at them for every file).
Result<TempFile> create_temp_file_and_folders(const fs::path& target, mode_t mode) {
  const fs::path parent = target.parent_path();
  TempFile temp = create_temp_file(target, mode);
  if (temp.fd.get() < 0 && (errno == ENOENT || errno == ENOTDIR) && !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(CoreError::io(display_path(parent), ec));
    temp = create_temp_file(target, mode);
  }
  if (temp.fd.get() < 0) return fail(io_error(temp.path, errno));
  return temp;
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
// the rename: a crash leaves the old file or the new one. Answers the
// temporary file's path.
Result<fs::path> write_temp_file(const fs::path& target, std::string_view bytes,
                                 const FileWrite& how) {
  auto temp = create_temp_file_and_folders(target, how.mode.bits);
  if (!temp) return fail(std::move(temp.error()));
  const int fd = temp->fd.release();
  const std::optional<mode_t> mode = mode_to_set(target, how.mode);
  bool ok = (!mode || ::fchmod(fd, *mode) == 0) && write_all(fd, bytes) &&
            (how.durability != Durability::Synced || file_calls().sync(fd) == 0);
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok) return std::move(temp->path);
  // A partial copy left behind would only take space.
  ::unlink(temp->path.c_str());
  return fail(io_error(temp->path, saved));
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
    ::unlink(temp.c_str());
    return fail(io_error(target, saved));
  }
  // The file is in place and synced; its name alone may yet be lost, which
  // a failure here could no longer undo, so the write stands.
  if (how.durability == Durability::Synced) (void)sync_folder(target.parent_path());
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
  auto temp = write_temp_file(path, bytes, how);
  if (!temp) return fail(std::move(temp.error()));
  return put_in_place(*temp, path, how);
}

TempFile create_temp_file(const fs::path& target, mode_t mode) {
  TempFile temp;
  const fs::path folder = target.parent_path();
  const std::string target_name = target.filename().native();
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    temp.path = folder / temp_file_name(target_name);
    temp.fd = UniqueFd(file_calls().create(temp.path.c_str(), mode));
    if (temp.fd.get() >= 0 || errno != EEXIST) break;
  }
  return temp;
}

bool is_temp_file_name(std::string_view name) {
  constexpr std::size_t tail = kTempMarker.size() + kTempRandomLength;
  if (name.size() <= tail || name.size() > kTempHeadLimit + tail) return false;
  const std::string_view end = name.substr(name.size() - tail);
  return end.starts_with(kTempMarker) &&
         end.substr(kTempMarker.size()).find_first_not_of(kTempAlphabet) == end.npos;
}

void remove_temp_files_of(const fs::path& target) {
  const std::string target_name = target.filename().native();
  const std::string_view head = temp_name_head(target_name);
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!is_temp_file_name(name) || name.size() != head.size() + kTempMarker.size() + kTempRandomLength ||
        !name.starts_with(head) || !it->is_regular_file(ec) || it->is_symlink(ec)) {
      continue;
    }
    ::unlink(it->path().c_str());
  }
}

Status sync_folder(const fs::path& folder) {
  const fs::path shown = folder.empty() ? fs::path(".") : folder;
  const UniqueFd fd(::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(io_error(shown, errno));
  if (file_calls().sync(fd.get()) == 0 || errno == EINVAL || errno == EBADF) return {};
  return fail(io_error(shown, errno));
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
  if (file_calls().stat(folder.c_str(), &st) != 0) return;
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
