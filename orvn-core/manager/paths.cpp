/*
 * Builds paths from outside text without letting them leave their base folder, and opens and reads
 * files with every failure returned as an error. Joining cuts the relative text at "/" and
 * classifies each piece, and one refused piece refuses the whole path. All file reading goes
 * through one checked open, then a size-limited loop; the presence test shares that open with
 * other flags. The join works on text alone and does not look at the disk, so symbolic links need
 * the separate check in path_crosses_link.
 */
#include "manager/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "manager/durable_write.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

// U+0000 to U+001F and U+007F to U+009F; the latter half is two bytes in UTF-8.
bool has_control_char(std::string_view piece) {
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const auto c = static_cast<unsigned char>(piece[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // Only the pair counts: C2 85 is U+0085 and is refused, while C3 80 is an ordinary letter
    // whose second byte falls in the same range.
    if (c == 0xc2 && i + 1 < piece.size()) {
      const auto next = static_cast<unsigned char>(piece[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Windows opens a device for these names whatever extension or trailing dots follow.
bool is_windows_device_name(std::string_view piece) {
  // Trimming happens again after the cut at the first dot, because spaces may stand before it:
  // "con .txt" becomes "con ", then "con", and matches CON in upper case.
  std::string_view name = trim_unicode_white_space(piece);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  name = trim_unicode_white_space(name.substr(0, name.find('.')));
  static constexpr std::array<std::string_view, 7> kDevices = {
      "CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
  // Most pieces are longer than any device name: no upper-case copy for them.
  constexpr std::size_t kLongest = std::ranges::max(kDevices, {}, &std::string_view::size).size();
  if (name.size() > kLongest) return false;
  const std::string upper = ascii_upper(name);
  for (std::string_view device : kDevices) {
    if (upper == device) return true;
  }
  // Exactly one digit may follow, so "lpt1.txt" is refused and "COM10" is kept.
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         is_ascii_digit(upper[3]);
}

// "C:x" and "C:/x" name a drive on Windows, where these folders may be copied
// back; elsewhere ":" is an ordinary character of a file name.
bool has_drive_prefix(std::string_view relative) {
  return relative.size() >= 2 && is_ascii_letter(relative[0]) && relative[1] == ':';
}

enum class Piece { Append, Skip, Refuse };

// Decides what the join does with one piece between slashes. The parent test trims white space
// first, so " .. " is refused like "..", while only a bare "." is skipped.
Piece classify_piece(std::string_view piece) {
  if (has_control_char(piece)) return Piece::Refuse;
  if (piece == ".") return Piece::Skip;
  if (trim_unicode_white_space(piece) == "..") return Piece::Refuse;
  if (is_windows_device_name(piece)) return Piece::Refuse;
  return Piece::Append;
}

}  // namespace

bool path_has_nul(std::string_view text) { return text.find('\0') != text.npos; }

Status check_no_nul(const fs::path& path) {
  if (!path_has_nul(path.native())) return {};
  return fail(CoreError::io(display_path(path), "the path contains a NUL byte"));
}

std::string display_path(const fs::path& path) {
  std::string text;
  for (char c : path.native()) {
    if (c == '\0') text += "\\0";
    else text += c;
  }
  return text;
}

std::optional<fs::path> safe_join(const fs::path& base, std::string_view relative, Backslash backslash) {
  auto joined = safe_join_text(base, relative, backslash);
  if (!joined) return std::nullopt;
  return fs::path(std::move(*joined));
}

std::optional<std::string> safe_join_text(const fs::path& base, std::string_view relative,
                                          Backslash backslash) {
  if (path_has_nul(base.native())) return std::nullopt;
  // With Backslash::Ordinary this stays false and a "\" goes into the file name unchanged.
  const bool refused_backslash = backslash == Backslash::Refused && relative.find('\\') != relative.npos;
  if (relative.empty() || refused_backslash || relative.front() == '/' || has_drive_prefix(relative)) {
    return std::nullopt;
  }
  // Built as text and made a path once: a path re-reads its parts at every append.
  std::string joined;
  joined.reserve(base.native().size() + 1 + relative.size());
  joined = base.native();
  bool appended = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = relative.find('/', start);
    const std::string_view piece =
        relative.substr(start, slash == relative.npos ? relative.npos : slash - start);
    // An empty piece comes from a doubled or a trailing slash, so "a//b" and "a/" are both
    // refused.
    if (piece.empty()) return std::nullopt;
    switch (classify_piece(piece)) {
      case Piece::Refuse: return std::nullopt;
      case Piece::Skip: break;
      case Piece::Append:
        // As `/=` does: a separator unless the path is empty or ends in one.
        if (!joined.empty() && joined.back() != '/') joined += '/';
        // With base "/r" and relative "a/./b" the text grows to "/r/a", the "." adds nothing, and
        // the result is "/r/a/b".
        joined += piece;
        appended = true;
        break;
    }
    if (slash == relative.npos) break;
    start = slash + 1;
  }
  if (appended) return joined;
  // A lone "." names the base itself; other texts that append nothing, such as "./.", are refused.
  if (relative == ".") return base.native();
  return std::nullopt;
}

bool path_crosses_link(const fs::path& base, const fs::path& path) {
  if (path_has_nul(base.native()) || path_has_nul(path.native())) return true;
  auto rest = path.begin();
  // The base is matched part by part rather than as text, so "/a/bc" does not count as below
  // "/a/b".
  for (const fs::path& component : base) {
    if (component.empty()) continue;  // a trailing "/"
    if (rest == path.end() || *rest != component) return false;
    ++rest;
  }
  fs::path current = base;
  for (; rest != path.end(); ++rest) {
    if (rest->empty() || *rest == ".") continue;
    // A ".." could step out of the base, and appending a rooted part would replace the path built
    // so far, so both count as a crossing.
    if (*rest == ".." || rest->has_root_path()) return true;
    current /= *rest;
    struct stat st{};
    // lstat looks at the entry itself, where stat would follow the link and hide it. A part that
    // does not exist is not a link, and the walk goes on.
    if (::lstat(current.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

fs::path canonical_plain_path(const fs::path& path) {
  if (path_has_nul(path.native())) return path;
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

namespace {

// Has three outcomes: an open descriptor, an empty optional when nothing exists at the path, or an
// error. The UniqueFd owns the descriptor from the start, so the later refusals close it too.
Result<std::optional<UniqueFd>> open_regular(const fs::path& file, int flags) {
  if (auto checked = check_no_nul(file); !checked) return fail(std::move(checked.error()));
  UniqueFd fd(::open(file.c_str(), flags));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<UniqueFd>();
    return fail(CoreError::io_errno(display_path(file)));
  }
  struct stat st{};
  // The type is asked of the open descriptor, not of the path, so the answer holds for the very
  // file that will be read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(CoreError::io_errno(display_path(file)));
  if (S_ISDIR(st.st_mode)) {
    return fail(CoreError::io(display_path(file), std::error_code(EISDIR, std::generic_category())));
  }
  if (!S_ISREG(st.st_mode)) return fail(CoreError::io(display_path(file), "not a regular file"));
  return std::optional<UniqueFd>(std::move(fd));
}

}  // namespace

Result<std::optional<UniqueFd>> open_regular_file(const fs::path& file) {
  // O_NONBLOCK keeps the open of a named pipe without a writer from waiting, and O_CLOEXEC keeps
  // the descriptor out of programs the process starts.
  return open_regular(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

Result<bool> regular_file_present(const fs::path& file) {
  // A path-only descriptor: closing it leaves the process's locks alone.
  auto opened = open_regular(file, O_PATH | O_CLOEXEC);
  if (!opened) return fail(std::move(opened.error()));
  return opened->has_value();
}

Result<std::optional<std::string>> read_file_if_present(const fs::path& file, std::uint64_t limit) {
  auto opened = open_regular_file(file);
  if (!opened) return fail(std::move(opened.error()));
  if (!*opened) return std::optional<std::string>();
  const int fd = (*opened)->get();
  const auto too_large = [&] {
    return fail(CoreError::io(display_path(file), fmt::format("the file is larger than {} MiB",
                                                              limit >> 20)));
  };
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(CoreError::io_errno(display_path(file)));
  // Refusing by the reported size first avoids reserving memory for a file that is too large
  // anyway.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large();
  // Read straight into the text, sized by the file and one byte more, which
  // meets the end; a file that grows meanwhile is read on in larger steps.
  std::string bytes;
  // A file of 100 bytes gets room for 101: the first read brings 100, the second asks for the one
  // byte left, gets 0 and ends the loop. An empty file still has room for one byte.
  std::size_t room = static_cast<std::size_t>(st.st_size) + 1;
  while (true) {
    const std::size_t size = bytes.size();
    ssize_t n = 0;
    int error = 0;
    bytes.resize_and_overwrite(room, [&](char* data, std::size_t) {
      n = file_calls().read(fd, data + size, room - size);
      // errno is saved at once, before the string finishes its resize and other code can change
      // it.
      if (n < 0) error = errno;
      return n > 0 ? size + static_cast<std::size_t>(n) : size;
    });
    // A read interrupted by a signal brought nothing; the text keeps its length and the same read
    // is repeated.
    if (n < 0 && error == EINTR) continue;
    if (n < 0) {
      return fail(
          CoreError::io(display_path(file), std::error_code(error, std::generic_category())));
    }
    if (n == 0) break;
    // Checked again after each read because the file may have grown since its size was taken.
    if (bytes.size() > limit) return too_large();
    // A full buffer must grow before the next read: asking for zero bytes would return 0 and look
    // like the end of the file.
    if (bytes.size() == room) room *= 2;
  }
  return std::optional<std::string>(std::move(bytes));
}

Result<std::string> read_file_bytes(const fs::path& path, std::uint64_t limit) {
  auto bytes = read_file_if_present(path, limit);
  if (!bytes) return fail(std::move(bytes.error()));
  // The optional's empty case becomes the ENOENT error, for callers to whom a missing file is a
  // failure.
  if (!*bytes) {
    return fail(
        CoreError::io(display_path(path), std::error_code(ENOENT, std::generic_category())));
  }
  return std::move(**bytes);
}

}  // namespace orvn
