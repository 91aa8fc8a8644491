#include "exec/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "manager/digest.hpp"
#include "manager/paths.hpp"
#include "manager/timefmt.hpp"
#include "manager/unique_fd.hpp"
#include "platform/regular_file.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

// Separate from the journal counter; with the process id it makes every
// temporary name of every process distinct.
std::atomic<std::uint64_t> temp_name_counter{0};


// A new file created with the user's umask, or with the mode of the file it
// will replace (an executable stays executable). The bytes are on disk
// before the rename, so a crash leaves the old file or the new one.
int create_new(const fs::path& file) {
  return ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

Status write_temp_file(const fs::path& temp, const fs::path& target, std::string_view bytes,
                       const FileWrite& how) {
  const auto fail_here = [&](int saved) {
    ::unlink(temp.c_str());
    return fail(CoreError::io(display_path(temp), std::error_code(saved, std::generic_category())));
  };
  int fd = create_new(temp);
  // The folders are made on the first miss, which saves a look at them for every file.
  const fs::path parent = temp.parent_path();
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR) && !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(CoreError::io(display_path(parent), ec));
    fd = create_new(temp);
  }
  // Never write through whatever was left or planted at the temporary name.
  if (fd < 0 && errno == EEXIST) {
    if (::unlink(temp.c_str()) != 0) return fail_here(errno);
    fd = create_new(temp);
  }
  if (fd < 0) return fail_here(errno);
  struct stat old {};
  bool ok = true;
  if (how.mode) {
    ok = ::fchmod(fd, *how.mode & 07777) == 0;
  } else if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    ok = ::fchmod(fd, old.st_mode & 07777) == 0;
  }
  ok = ok && write_all(fd, bytes) && (how.durability == Durability::RenameOnly || ::fsync(fd) == 0);
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) return fail_here(saved);
  return {};
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool is_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

}  // namespace

fs::path next_temp_path(const fs::path& target) {
  const std::uint64_t n = temp_name_counter.fetch_add(1);
  return target.parent_path() /
         fmt::format("{}.orvn-tmp-{}-{}", target.filename().native(), ::getpid(), n);
}

Status replace_file_atomically(const fs::path& path, std::string_view bytes, FileWrite how) {
  if (auto checked = check_no_nul(path); !checked) return checked;
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return fail(
        CoreError::io(display_path(path), std::error_code(EISDIR, std::generic_category())));
  }
  const fs::path parent = path.parent_path();
  const fs::path temp = next_temp_path(path);
  if (auto written = write_temp_file(temp, path, bytes, how); !written) return written;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    return fail(CoreError::io(display_path(path), std::error_code(saved, std::generic_category())));
  }
  if (how.durability == Durability::Synced) sync_folder(parent);
  return {};
}

Status ensure_dir(const fs::path& folder) {
  if (auto checked = check_no_nul(folder); !checked) return checked;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(CoreError::io(display_path(folder), ec));
  return {};
}

std::optional<std::string> file_sha256_hex(const fs::path& path) {
  auto file = open_file_no_link(path);
  if (!file) return std::nullopt;
  auto digest = sha256_fd_hex(file->fd.get(), path);
  if (!digest) return std::nullopt;
  return std::move(*digest);
}

std::string backup_time_text() { return utc_now_rfc3339(); }

Status copy_file_keeping_times(const fs::path& from, const fs::path& to) {
  const auto failed = [&](int saved) {
    return fail(CoreError::io(display_path(to), std::error_code(saved, std::generic_category())));
  };
  if (path_has_nul(from.native()) || path_has_nul(to.native())) return failed(EINVAL);
  UniqueFd source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (source.get() < 0) return failed(errno);
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return failed(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (target.get() < 0) return failed(errno);
  const auto remove_partial = [&](int saved) {
    ::unlink(to.c_str());
    return failed(saved);
  };
  for (off_t left = st.st_size; left > 0;) {
    const ssize_t n = ::copy_file_range(source.get(), nullptr, target.get(), nullptr,
                                        static_cast<std::size_t>(left), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return remove_partial(errno);
    if (n == 0) break;  // the file shrank meanwhile
    left -= n;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::fchmod(target.get(), st.st_mode & 07777) != 0 || ::futimens(target.get(), times) != 0) {
    return remove_partial(errno);
  }
  return {};
}

Status sync_file_system(const fs::path& path) {
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0 || ::syncfs(folder.get()) != 0) return fail(CoreError::io_errno(display_path(path)));
  return {};
}

Result<TextFile> read_text_file(const fs::path& path) {
  auto bytes = read_file_if_present(path);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!*bytes) return TextFile{};
  if (is_valid_utf8(**bytes)) return TextFile{std::move(**bytes), false};
  TextFile file{{}, true};
  file.text.reserve((*bytes)->size() * 2);
  for (const char c : **bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      file.text += c;
    } else {
      file.text += static_cast<char>(0xc0 | (b >> 6));
      file.text += static_cast<char>(0x80 | (b & 0x3f));
    }
  }
  return file;
}

std::string encode_text_file(std::string_view text, bool single_byte) {
  if (!single_byte) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // U+0080 to U+00FF are exactly the two-byte sequences led by C2 or C3;
    // every other byte belongs to ASCII or to a character the code page
    // lacks, and is copied as it is.
    if ((b == 0xc2 || b == 0xc3) && i + 1 < text.size() &&
        is_continuation(static_cast<unsigned char>(text[i + 1]))) {
      out +=
          static_cast<char>(((b & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3f));
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

Result<fs::path> check_no_link_in_path(const Install& install, std::string_view target) {
  const auto joined = safe_join(install.resource_dir, target);
  // "." and the like name the resource folder itself, which no step may replace or delete.
  if (!joined || *joined == install.resource_dir) {
    return fail(CoreError::other(fmt::format("unsafe target path: {}", target)));
  }
  if (path_crosses_link(install.resource_dir, *joined)) {
    return fail(CoreError::other(fmt::format("target path crosses a link/junction: {}", target)));
  }
  return *joined;
}

CoreError unsafe_zip_entry_error(std::string_view entry_name) {
  return CoreError::other(fmt::format("unsafe zip entry: {}", entry_name));
}

}  // namespace orvn
