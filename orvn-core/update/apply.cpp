#include "update/apply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "manager/digest.hpp"
#include "manager/durable_write.hpp"
#include "manager/paths.hpp"
#include "net/checksum.hpp"
#include "net/hosts.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kDefaultProgramMode = 0755;

mode_t program_mode(const fs::path& program) {
  struct stat st{};
  if (::stat(program.c_str(), &st) != 0) return kDefaultProgramMode;
  return st.st_mode & 07777;
}

// The staged copy is a new file beside the program, so nothing that stands
// at a name is ever written through; it is on disk before it replaces the
// program. Answers its path, which an Io error names.
Result<fs::path> copy_to_staged(const fs::path& source, const fs::path& program, mode_t mode) {
  TempFile staged = create_temp_file(program, mode);
  if (staged.fd.get() < 0) return fail(CoreError::io_errno(display_path(staged.path)));
  auto failed = [&] {
    CoreError error = CoreError::io_errno(display_path(staged.path));
    ::unlink(staged.path.c_str());
    return fail(std::move(error));
  };
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return failed();
  const UniqueFd& out = staged.fd;
  while (true) {
    const ssize_t copied = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (copied == 0) break;
    if (copied < 0) {
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return failed();
      // No copy between these file systems: read and write instead.
      char buffer[1 << 16];
      ssize_t got;
      while ((got = ::read(in.get(), buffer, sizeof buffer)) != 0) {
        if (got < 0) {
          if (errno == EINTR) continue;
          return failed();
        }
        if (!write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(got)))) return failed();
      }
      break;
    }
  }
  // The creation mode was narrowed by the umask.
  if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0) return failed();
  return std::move(staged.path);
}

// The program keeps its name at every moment: a second name is linked to
// it before the new file is renamed over it. Where the file system has no
// links, a regular program file is renamed aside instead, and `renamed`
// says so. Nothing but a program file is ever moved.
bool set_program_aside(const fs::path& program, const fs::path& old, bool& renamed) {
  renamed = false;
  if (::link(program.c_str(), old.c_str()) == 0) return true;
  const int error = errno;
  struct stat st{};
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : error;
    return false;
  }
  if (error != EPERM && error != ENOTSUP && error != EOPNOTSUPP && error != EMLINK && error != EXDEV) {
    errno = error;
    return false;
  }
  renamed = ::rename(program.c_str(), old.c_str()) == 0;
  return renamed;
}

Status replace_program(const fs::path& program, const fs::path& update_file, UpdateLauncher& launcher) {
  const fs::path folder = program.parent_path();
  if (program.empty() || folder.empty()) return fail(CoreError::other("no folder for the running file"));
  auto staged = copy_to_staged(update_file, program, program_mode(program));
  if (!staged) return fail(std::move(staged.error()));

  const fs::path old = old_exe_path(program);
  ::unlink(old.c_str());
  bool renamed = false;
  if (!set_program_aside(program, old, renamed)) {
    CoreError error = CoreError::io_errno(display_path(program));
    ::unlink(staged->c_str());
    return fail(std::move(error));
  }
  if (::rename(staged->c_str(), program.c_str()) != 0) {
    CoreError error = CoreError::io_errno(display_path(program));
    if (renamed) {
      ::rename(old.c_str(), program.c_str());
    } else {
      ::unlink(old.c_str());
    }
    ::unlink(staged->c_str());
    return fail(std::move(error));
  }
  if (auto started = launcher.restart(program); !started) {
    return fail(CoreError::io(display_path(program), started.error()));
  }
  return {};
}

}  // namespace

Result<fs::path> download_app_update(HttpClient& client, const ManifestFile& file, const fs::path& folder) {
  if (!is_safe_file_name(file.name)) return fail(CoreError::unsupported(fmt::format("file name {}", file.name)));
  // An entry of the build list, on the update source's built-in host.
  if (auto url = check_download_url(file.url, ApprovedHosts{}); !url) {
    return fail(std::move(url.error()));
  }
  auto body = client.http_get(file.url, kBuildFileLimit);
  if (!body) return fail(std::move(body.error()));
  auto verified = verify_sha256(file.url, std::move(*body), file.sha256);
  if (!verified) return fail(std::move(verified.error()));
  if (verified->bytes.size() != file.bytes) {
    return fail(CoreError::checksum(file.url, fmt::format("{} bytes", file.bytes),
                                    fmt::format("{} bytes", verified->bytes.size())));
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(CoreError::io(display_path(folder), ec));
  const fs::path target = folder / file.name;
  // Written whole or not at all: a file under the list's name is always complete.
  if (auto written = replace_file_atomically(target, verified->bytes, kStoreFileWrite); !written) return fail(std::move(written.error()));
  return target;
}

Status verify_update_file(const fs::path& path, std::string_view expected) {
  auto digest = sha256_file_hex(path);
  if (!digest) return fail(std::move(digest.error()));
  if (!sha256_equal(expected, *digest)) {
    return fail(CoreError::checksum(display_path(path), ascii_lower(expected), std::move(*digest)));
  }
  return {};
}

Status apply_app_update(PackageKind kind, const fs::path& program, const fs::path& update_file,
                        UpdateLauncher& launcher) {
  static std::mutex one_apply;
  std::lock_guard lock(one_apply);
  switch (package_kind_strategy(kind)) {
    case UpdateStrategy::ReplaceFile:
      return replace_program(program, update_file, launcher);
    case UpdateStrategy::OpenFile:
      if (auto opened = launcher.open_file(update_file); !opened) {
        return fail(CoreError::io(display_path(update_file), opened.error()));
      }
      return {};
    case UpdateStrategy::RunInstaller:
      // Only Windows builds have a setup program to run.
      return fail(CoreError::unsupported("running a setup program"));
  }
  return {};
}

fs::path old_exe_path(const fs::path& program) {
  fs::path old = program;
  old += ".old";
  return old;
}

void remove_old_exe(const fs::path& program) {
  if (program.empty()) return;
  const fs::path old = old_exe_path(program);
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(old, ec))) fs::remove(old, ec);
}

std::optional<fs::path> pending_file(const Pending& pending, const fs::path& folder) {
  if (!is_safe_file_name(pending.name)) return std::nullopt;
  fs::path expected = folder / pending.name;
  if (pending.path != expected.string()) return std::nullopt;
  return expected;
}

fs::path update_folder(const fs::path& cache_dir) { return cache_dir / "update"; }

}  // namespace orvn
