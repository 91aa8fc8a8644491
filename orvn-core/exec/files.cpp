/*
 * Gives the steps their basic file work: folders, hashes, copies that keep mode and times, text in
 * two encodings, and checks on target paths. Both copy functions run the same routine and differ
 * in how the new file is created. Reading and encoding text belong together: the reader turns
 * bytes that are not UTF-8 into UTF-8 and sets a flag, which the encoder needs to restore them.
 */
#include "exec/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "manager/digest.hpp"
#include "manager/durable_write.hpp"
#include "manager/paths.hpp"
#include "manager/timefmt.hpp"
#include "manager/unique_fd.hpp"
#include "platform/regular_file.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

bool is_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

}  // namespace

Status ensure_dir(const fs::path& folder) {
  // The system call would end the path at a NUL and make a different folder, so this comes first.
  if (auto checked = check_no_nul(folder); !checked) return checked;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(CoreError::io(display_path(folder), ec));
  return {};
}

// No value means the file could not be opened or hashed; callers cannot tell a missing file from
// an unreadable one.
std::optional<std::string> file_sha256_hex(const fs::path& path) {
  auto file = open_file_no_link(path);
  if (!file) return std::nullopt;
  auto digest = sha256_fd_hex(file->fd.get(), path);
  if (!digest) return std::nullopt;
  return std::move(*digest);
}

std::string backup_time_text() { return utc_now_rfc3339(); }

namespace {

// Copies a regular file, with its permissions and modification time, to the
// new file `create` makes for `to`; answers that file's path.
Result<fs::path> copy_to_new_file(const fs::path& from, const fs::path& to,
                                  TempFile (*create)(const fs::path&)) {
  const auto failed = [&](int saved) {
    return fail(CoreError::io(display_path(to), std::error_code(saved, std::generic_category())));
  };
  if (path_has_nul(from.native()) || path_has_nul(to.native())) return failed(EINVAL);
  // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps a FIFO from
  // blocking the open before its type is checked.
  UniqueFd source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (source.get() < 0) return failed(errno);
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return failed(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  // Created only after the source has passed its checks, so a refused source leaves no new file
  // behind.
  const TempFile made = create(to);
  const int target = made.fd.get();
  if (target < 0) return failed(errno);
  const auto remove_partial = [&](int saved) {
    ::unlink(made.path.c_str());
    return failed(saved);
  };
  // Copies at most the size seen by fstat; bytes appended meanwhile are left out.
  for (off_t left = st.st_size; left > 0;) {
    // With null offsets both descriptors advance by themselves, so a short copy continues where it
    // stopped.
    const ssize_t n = ::copy_file_range(source.get(), nullptr, target, nullptr,
                                        static_cast<std::size_t>(left), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return remove_partial(errno);
    if (n == 0) break;  // the file shrank meanwhile
    left -= n;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Times are set after the data, since writing would change the modification time again.
  if (::fchmod(target, st.st_mode & 07777) != 0 || ::futimens(target, times) != 0) {
    return remove_partial(errno);
  }
  return made.path;
}

}  // namespace

Status copy_file_keeping_times(const fs::path& from, const fs::path& to) {
  auto copied = copy_to_new_file(from, to, [](const fs::path& file) {
    return TempFile{UniqueFd(file_calls().create(file.c_str(), 0600)), file};
  });
  if (!copied) return fail(std::move(copied.error()));
  return {};
}

// The temporary file stays in place on success; moving or deleting it is up to the caller.
Result<fs::path> copy_file_to_temp(const fs::path& from, const fs::path& to) {
  return copy_to_new_file(from, to, [](const fs::path& file) { return create_temp_file(file, 0600); });
}

Result<TextFile> read_text_file(const fs::path& path) {
  auto bytes = read_file_if_present(path);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!*bytes) return TextFile{};
  if (is_valid_utf8(**bytes)) return TextFile{std::move(**bytes), false};
  // Each byte from 0x80 up becomes the character of the same number in two UTF-8 bytes: 0xE9 turns
  // into 0xC3 0xA9.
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
      // Reverses the reading: 0xC3 0xA9 gives (3 << 6) | 0x29, which is 0xE9.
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
  // Checked on the joined path, so a linked folder on the way is refused as well as a linked file.
  if (path_crosses_link(install.resource_dir, *joined)) {
    return fail(CoreError::other(fmt::format("target path crosses a link/junction: {}", target)));
  }
  return *joined;
}

CoreError unsafe_zip_entry_error(std::string_view entry_name) {
  return CoreError::other(fmt::format("unsafe zip entry: {}", entry_name));
}

}  // namespace orvn
