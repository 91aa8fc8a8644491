#include "exec/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "manager/paths.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

// Separate from the journal counter; with the process id it makes every
// temporary name of every process distinct.
std::atomic<std::uint64_t> temp_name_counter{0};

// A new file created with the given mode, else with the mode of the file it
// will replace (an executable stays executable), else with the user's umask.
// The bytes are on disk before the rename, so a crash leaves the old file or
// the new one.
Status write_temp_file(const fs::path& temp, const fs::path& target, std::string_view bytes,
                       std::optional<mode_t> mode) {
  const auto fail_here = [&](int saved) {
    ::unlink(temp.c_str());
    return fail(CoreError::io(display_path(temp), std::error_code(saved, std::generic_category())));
  };
  // Never write through whatever was left or planted at the temporary name.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail_here(errno);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail_here(errno);
  struct stat old {};
  bool ok = true;
  if (mode) {
    ok = ::fchmod(fd, *mode & 07777) == 0;
  } else if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    ok = ::fchmod(fd, old.st_mode & 07777) == 0;
  }
  ok = ok && write_all(fd, bytes) && ::fsync(fd) == 0;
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

Status replace_file_atomically(const fs::path& path, std::string_view bytes) {
  return replace_file_atomically(path, bytes, std::nullopt);
}

Status replace_file_atomically(const fs::path& path, std::string_view bytes,
                               std::optional<mode_t> mode) {
  if (auto checked = check_no_nul(path); !checked) return checked;
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return fail(
        CoreError::io(display_path(path), std::error_code(EISDIR, std::generic_category())));
  }
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(CoreError::io(display_path(parent), ec));
  }
  const fs::path temp = next_temp_path(path);
  if (auto written = write_temp_file(temp, path, bytes, mode); !written) return written;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    return fail(CoreError::io(display_path(path), std::error_code(saved, std::generic_category())));
  }
  sync_folder(parent);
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
