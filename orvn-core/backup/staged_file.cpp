#include "backup/staged_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

#include "manager/durable_write.hpp"
#include "manager/file_lock.hpp"
#include "manager/paths.hpp"
#include "registry/reapack_registry.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

constexpr std::array kStems = {kStagedArchive, kStagedRegistry};

// Taken shared while a staged file is made and held, exclusively while the
// folder is cleared: a file is never looked at between its name and its
// hold.
fs::path staging_lock(const fs::path& work_dir) { return work_dir / "staging.lock"; }

// The one byte a restore locks in each of its files: far past the bytes
// SQLite locks in a database file (from 1 GiB on), so the two never meet,
// and within what a 32-bit file offset reaches.
constexpr off_t kHeldByte = 0x7FFF0000;

struct flock held_byte(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kHeldByte;
  lock.l_len = 1;
  return lock;
}

// A lock of the open file itself, not of the process: no other descriptor
// of the file that is closed lets go of it, as one SQLite closes would.
bool hold(int fd) {
  struct flock lock = held_byte(F_WRLCK);
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool held_by_someone(int fd) {
  struct flock lock = held_byte(F_RDLCK);
  // A file whose locks cannot be asked about counts as held.
  return ::fcntl(fd, F_OFD_GETLK, &lock) != 0 || lock.l_type != F_UNLCK;
}

// A name create_staged_file gives: one of the stems, the marker, the tail.
bool staged_name(std::string_view name) {
  const std::size_t marker = name.rfind(".orvn-");
  return is_temp_file_name(name) && marker != std::string_view::npos &&
         std::ranges::find(kStems, name.substr(0, marker)) != kStems.end();
}

void remove_with_side_files(const fs::path& file) {
  // The side files first: a name without its file is no one's to tell.
  for (const fs::path& side : sqlite_side_files(file)) ::unlink(side.c_str());
  ::unlink(file.c_str());
}

}  // namespace

StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    fd_ = std::move(other.fd_);
  }
  return *this;
}

StagedFile::~StagedFile() { remove(); }

void StagedFile::remove() {
  if (!path_.empty()) remove_with_side_files(path_);
  path_.clear();
  // The hold ends only once the name is gone.
  fd_ = UniqueFd(-1);
}

Result<StagedFile> create_staged_file(const fs::path& work_dir, std::string_view stem) {
  auto staging = hold_file_lock(staging_lock(work_dir), kLockWait, LockMode::Shared);
  if (!staging) return fail(std::move(staging.error()));
  TempFile made = create_temp_file(work_dir / std::string(stem), 0600);
  if (made.fd.get() < 0) return fail(CoreError::io_errno(display_path(made.path)));
  StagedFile staged;
  staged.path_ = std::move(made.path);
  staged.fd_ = std::move(made.fd);
  if (!hold(staged.fd())) return fail(CoreError::io_errno(display_path(staged.path())));
  return staged;
}

void remove_abandoned_staged_files(const fs::path& work_dir) {
  // Another restore making its files holds this for a moment only; a busy
  // one leaves the clearing to a later restore.
  auto clearing = hold_file_lock(staging_lock(work_dir), std::chrono::milliseconds(200), LockMode::Exclusive);
  if (!clearing) return;
  std::error_code ec;
  for (fs::directory_iterator it(work_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!staged_name(it->path().filename().native())) continue;
    // Closing this descriptor lets go of the locks this process holds on
    // the file through others: SQLite's, on a running restore's copy, which
    // no one but that restore reads and no one writes.
    const UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0 || held_by_someone(fd.get())) continue;
    remove_with_side_files(it->path());
  }
}

}  // namespace orvn
