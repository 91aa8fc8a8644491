// The REAPER version of a program folder and the versions that texts,
// property lists and script headers carry.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include <fmt/format.h>

#include "detect.hpp"
#include "manager/folders.hpp"
#include "manager/paths.hpp"
#include "platform/pe_version.hpp"
#include "text/regex.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

// The character before the number must not be a letter, digit or dot, so a match cannot begin
// inside a longer word or number. At least two numbers joined by a dot are needed; a lone 7 is no
// version. From "REAPER v7.22rc1" the group takes v7.22rc1, with the v and the suffix.
constexpr std::string_view kVersionPattern =
    R"((?i)(?:^|[^A-Za-z0-9.])(v?[0-9]+\.[0-9]+(?:\.[0-9]+)*(?:[-+][A-Za-z0-9][A-Za-z0-9.]*|(?:rc|beta|alpha|dev)[0-9][A-Za-z0-9.]*)?))";
// From "-- @version 1.2.3" the group takes 1.2.3: everything after the tag up to the next white
// space.
constexpr std::string_view kVersionHeaderPattern = R"((?m)^\s*(?:--|//|#|;)+\s*@version\s+(\S+))";
// The lazy group leaves white space before the closing tag to the pattern around it, so the value
// comes out trimmed.
constexpr std::string_view kPlistVersionPattern =
    R"(<key>\s*CFBundleShortVersionString\s*</key>\s*<string>\s*([^<]*?)\s*</string>)";

// A header that starts beyond this many bytes is not seen.
constexpr std::size_t kScriptHeadBytes = 8192;
constexpr std::string_view kAppBundle = "REAPER.app";

// The patterns are constants of this file; one that fails to compile is a
// fault of the build, not of any input.
Regex compile_builtin(std::string_view pattern) {
  auto regex = Regex::compile(pattern);
  if (!regex) {
    std::fprintf(stderr, "orvn: built-in pattern does not compile: %s\n", regex.error().c_str());
    std::abort();
  }
  return std::move(*regex);
}

// Compiled on the first call and kept for the life of the process; the language makes that first
// initialization safe between threads. The two functions below work the same way.
const Regex& version_regex() {
  static const Regex regex = compile_builtin(kVersionPattern);
  return regex;
}
const Regex& version_header_regex() {
  static const Regex regex = compile_builtin(kVersionHeaderPattern);
  return regex;
}
const Regex& plist_version_regex() {
  static const Regex regex = compile_builtin(kPlistVersionPattern);
  return regex;
}

// Group 1 of the first match, if any.
std::optional<std::string_view> first_group(const Regex& regex, std::string_view text) {
  RegexMatches matches(regex, text);
  if (!matches.next()) return std::nullopt;
  return matches.group(1);
}

// At most `limit` bytes of a file; nothing when it cannot be opened or read.
std::optional<std::string> read_head(const fs::path& file, std::size_t limit) {
  // Two checks, because the call can fail and can also succeed without giving a file.
  auto opened = open_regular_file(file);
  if (!opened || !*opened) return std::nullopt;
  const int fd = (*opened)->get();
  std::string bytes;
  char buffer[16384];
  while (bytes.size() < limit) {
    // The request shrinks to what is still allowed, so the result never exceeds the limit. One
    // read may return less than asked, hence the loop.
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - bytes.size()));
    // A signal interrupted the read before any byte arrived; it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    // Bytes already read are dropped, so a caller never takes a partly read head for a full one.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::optional<std::string> read_whole(const fs::path& file) {
  auto bytes = read_file_bytes(file);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Text with a bad byte is refused as a whole here, whereas script heads are repaired and still
// searched.
std::optional<std::string> read_utf8_text(const fs::path& file) {
  auto text = read_whole(file);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return text;
}

std::optional<Version> pe_file_version(const fs::path& exe) {
  const auto bytes = read_whole(exe);
  if (!bytes) return std::nullopt;
  const auto info =
      read_pe_version(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!info) return std::nullopt;
  // ProductVersion is tried in every translation before FileVersion is looked at. A string without
  // a readable version does not end the search.
  for (std::string_view key : {"ProductVersion", "FileVersion"}) {
    for (const auto& translation : info->translations) {
      const auto value = info->string_value(translation, key);
      if (!value) continue;
      if (auto version = version_in_text_or_cleaned(*value)) return version;
    }
  }
  // The numeric version is the last resort, used when no string gave one; its four numbers are
  // joined with dots, as in 7.22.0.0.
  if (!info->fixed_product_version) return std::nullopt;
  const auto& v = *info->fixed_product_version;
  return version_in_text_or_cleaned(fmt::format("{}.{}.{}.{}", v[0], v[1], v[2], v[3]));
}

// With a trailing separator the filename is empty, so the parent is compared; REAPER.app/ is
// recognized like REAPER.app.
bool is_bundle(const fs::path& program_dir) {
  const fs::path dir = program_dir.has_filename() ? program_dir : program_dir.parent_path();
  return dir.filename() == kAppBundle;
}

fs::path bundle_of(const fs::path& program_dir) {
  return is_bundle(program_dir) ? program_dir : program_dir / kAppBundle;
}

std::optional<Version> whatsnew_version(const fs::path& program_dir, Platform platform) {
  std::vector<fs::path> files{program_dir / "whatsnew.txt"};
  // When the program folder is the bundle itself, this path would name a bundle inside the bundle,
  // so it is left out.
  if (platform_family(platform) == PlatformFamily::Macos && !is_bundle(program_dir)) {
    files.push_back(program_dir / kAppBundle / "Contents" / "Resources" / "whatsnew.txt");
  }
  for (const fs::path& file : files) {
    const auto text = read_utf8_text(file);
    if (!text) continue;
    if (auto version = version_from_lines(*text)) return version;
  }
  return std::nullopt;
}

// Compares what follows the last dot with case ignored, so Tool.LUA passes.
bool has_script_extension(std::string_view path) {
  const std::string extension = ascii_lower(path.substr(path.rfind('.') + 1));
  return extension == "lua" || extension == "eel" || extension == "py" || extension == "jsfx";
}

bool starts_with_ascii_digit(std::string_view text) {
  return !text.empty() && text.front() >= '0' && text.front() <= '9';
}

}  // namespace

std::optional<DetectedVersion> detect_reaper_version(const fs::path& program_dir, Platform platform) {
  // The platform's own source comes first. A case that finds nothing breaks out to the whatsnew
  // text, which is the one source on Linux.
  switch (platform_family(platform)) {
    case PlatformFamily::Windows:
      if (auto v = pe_file_version(reaper_executable_path(program_dir, platform))) {
        return DetectedVersion{std::move(*v), "pe-version"};
      }
      break;
    case PlatformFamily::Macos:
      if (auto text = read_utf8_text(bundle_of(program_dir) / "Contents" / "Info.plist")) {
        if (auto v = plist_version(*text)) return DetectedVersion{std::move(*v), "info-plist"};
      }
      break;
    case PlatformFamily::Linux: break;
  }
  if (auto v = whatsnew_version(program_dir, platform)) return DetectedVersion{std::move(*v), "whatsnew"};
  return std::nullopt;
}

std::optional<Version> version_in_text(std::string_view text) {
  const auto group = first_group(version_regex(), text);
  if (!group) return std::nullopt;
  Version version = parse_version(*group);
  // Callers can rely on a result having at least one part, and on the first being a number.
  if (version.parts.empty() || !std::holds_alternative<std::uint64_t>(version.parts.front())) {
    return std::nullopt;
  }
  return version;
}

std::optional<Version> version_in_text_or_cleaned(std::string_view text) {
  // The untouched text goes first, because joining words can run unrelated characters together and
  // hide a version that stood apart.
  if (auto version = version_in_text(text)) return version;
  std::string cleaned;
  for (std::string_view word : split_white_space(text)) cleaned += word;
  std::ranges::replace(cleaned, ',', '.');
  // Cleaning changed nothing but the outer white space, so a second search would fail like the
  // first.
  if (cleaned == trim_unicode_white_space(text)) return std::nullopt;
  return version_in_text(cleaned);
}

std::optional<Version> version_from_lines(std::string_view text) {
  while (true) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only a line ended by a newline loses its carriage return, as part of the CRLF pair.
    if (end != text.npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto version = version_in_text_or_cleaned(line)) return version;
    // Checked after the search, so a last line without a newline is still read, and empty text
    // makes one round and ends here.
    if (end == text.npos) return std::nullopt;
    text.remove_prefix(end + 1);
  }
}

std::optional<Version> plist_version(std::string_view text) {
  const auto group = first_group(plist_version_regex(), text);
  if (!group) return std::nullopt;
  return version_in_text_or_cleaned(*group);
}

std::optional<Version> script_header_version(const fs::path& resource_dir,
                                             const std::vector<std::string>& relative_paths) {
  std::optional<std::string> agreed;
  for (const std::string& relative : relative_paths) {
    // Files of other kinds, paths that safe_join refuses, unreadable files and files without a
    // usable header are passed over; they neither give a version nor break the agreement.
    if (!has_script_extension(relative)) continue;
    const auto file = safe_join(resource_dir, relative);
    if (!file) continue;
    const auto head = read_head(*file, kScriptHeadBytes);
    if (!head) continue;
    // A character cut at the limit becomes U+FFFD like any other bad byte.
    const std::string text = replace_invalid_utf8(*head);
    const auto value = first_group(version_header_regex(), text);
    // A value such as v1.0 does not begin with a digit and is treated as if the file declared
    // nothing.
    if (!value || !starts_with_ascii_digit(*value)) continue;
    // The texts are compared, not the parsed versions: 1.0 and 1.0.0 disagree, and then there is
    // no answer at all.
    if (!agreed) agreed = std::string(*value);
    else if (*agreed != *value) return std::nullopt;
  }
  if (!agreed) return std::nullopt;
  return parse_version(*agreed);
}

namespace {

// As std::filesystem::exists with an error code: any failure to look counts as absent.
bool path_exists(const std::string& path) {
  // stat follows links, so a link whose target is gone counts as absent.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool FileLookup::exists(const fs::path& root, std::string_view relative) {
  const auto file = safe_join_text(root, relative);
  // A NUL would end the C string early, and stat would look at a different, shorter path.
  if (!file || path_has_nul(*file)) return false;
  // Must come before the folder checks: both helpers measure paths against the length of root_,
  // and entries of another root would only fill the map.
  if (root.native() != root_) {
    root_ = root.native();
    folders_.clear();
  }
  if (some_folder_absent(*file)) return false;
  if (path_exists(*file)) return true;
  // Only a miss is worth remembering folders for; the missing file itself is not recorded, so
  // asking for it again looks again unless a folder above it is absent.
  remember_folders(*file);
  return false;
}

// The folders between the root and `path`, the root included, that are
// known to be absent.
bool FileLookup::some_folder_absent(std::string_view path) const {
  // With root /r and path /r/a/b/f the prefixes tried are /r, /r/a and /r/a/b. A folder not in the
  // map says nothing either way.
  for (std::size_t slash = path.find('/', root_.size()); slash != path.npos;
       slash = path.find('/', slash + 1)) {
    const auto found = folders_.find(path.substr(0, slash));
    if (found != folders_.end() && !found->second) return true;
  }
  return false;
}

// After `path` was not found: looks at its folders from the nearest up to
// the root and stops at the first one seen before or present.
void FileLookup::remember_folders(std::string_view path) {
  while (path.size() > root_.size()) {
    const std::size_t slash = path.rfind('/');
    if (slash == path.npos || slash < root_.size()) return;
    path = path.substr(0, std::max(slash, root_.size()));
    // A folder already in the map is a present one here, since exists returns early on a known
    // absent one; nothing above it needs a look.
    if (folders_.contains(path)) return;
    const bool present = path_exists(std::string(path));
    // If only /r exists, a miss on /r/a/b/f records /r/a/b and /r/a as absent and /r as present. A
    // later /r/a/c/g is then answered from /r/a without touching the disk.
    folders_.emplace(std::string(path), present);
    if (present) return;
  }
}

}  // namespace orvn
