/*
 * Finds REAPER installations through the registry, the default folder or a folder the user picked,
 * and tells which process runs from one. Both ways of finding an installation fill an Install
 * whose resource folder is the program folder itself when portable and the platform's default one
 * otherwise. Ids are hashes of the resolved folder text, while processes are matched by
 * lower-cased path keys with a single kind of separator. The process table is the one state shared
 * between calls: its mutex guards every use, but is released while the system is read.
 */
#include "detect.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "manager/digest.hpp"
#include "manager/folders.hpp"
#include "text/unicode.hpp"
#include "text/utf16.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReaperKey = "Software\\REAPER";
constexpr std::string_view kStandardId = "standard";
constexpr std::string_view kDefaultLabel = "REAPER";
constexpr std::string_view kAppBundle = "REAPER.app";
constexpr std::size_t kIdDigits = 12;
constexpr std::uint64_t kListingMaxAge = 3;

// Registry text can carry its terminating NUL in the data; left in, it would become part of the
// folder name.
std::u16string without_trailing_nuls(std::u16string units) {
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  return units;
}

// The strings of a multi-string value end at the first empty one.
std::u16string joined_multi_string(std::u16string_view units) {
  // The units a, NUL, b, NUL, NUL come out as a, newline, b: each round takes the piece before the
  // next NUL, and the empty piece after b ends the loop.
  std::u16string joined;
  bool first = true;
  while (!units.empty()) {
    const std::size_t nul = units.find(u'\0');
    const std::u16string_view piece = units.substr(0, nul);
    if (piece.empty()) break;
    if (!first) joined += u'\n';
    joined += piece;
    first = false;
    // Without a closing NUL the piece was the whole rest, so there is nothing left to step over.
    if (nul == units.npos) break;
    units.remove_prefix(nul + 1);
  }
  return joined;
}

// Expandable strings are taken literally: a folder the installer wrote holds no references.
std::optional<std::string> registry_text(const RegistryValue& value) {
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(value.data.data()), value.data.size());
  std::u16string units = utf16le_units(bytes);
  switch (value.type) {
    case kRegSz:
    case kRegExpandSz: return utf16_to_utf8(without_trailing_nuls(std::move(units)));
    case kRegMultiSz: return utf16_to_utf8(without_trailing_nuls(joined_multi_string(units)));
    default: return std::nullopt;
  }
}

// A path written with a trailing separator has an empty filename, and its parent is the same
// folder without the separator: /opt/REAPER/ gives /opt/REAPER.
fs::path without_trailing_separator(const fs::path& folder) {
  return folder.has_filename() ? folder : folder.parent_path();
}

// The folder's own name is the label. The default replaces a name that is empty (the root folder),
// that is just the bundle's, or that is not valid UTF-8.
std::string label_of(const fs::path& program_dir) {
  const std::string name = without_trailing_separator(program_dir).filename().native();
  if (name.empty() || name == kAppBundle || !is_valid_utf8(name)) return std::string(kDefaultLabel);
  return name;
}

struct ProcessTable {
  std::mutex mutex;
  // Empty until the first read, which tells a table never filled from one holding an empty list.
  std::optional<std::chrono::steady_clock::time_point> read_at;
  std::vector<ProcessEntry> processes;
};

ProcessTable& process_table() {
  static ProcessTable table;
  return table;
}

bool is_reaper_program(const fs::path& exe) {
  const std::string name = ascii_lower(exe.filename().native());
  return name == "reaper" || name == "reaper.exe";
}

// Both arguments are keys from path_match_key. The separator test keeps a sibling out:
// \opt\reaper2\reaper starts with \opt\reaper but does not lie in it. An empty folder key matches
// nothing.
bool lies_in(std::string_view key, std::string_view folder_key) {
  if (folder_key.empty() || !key.starts_with(folder_key)) return false;
  return key.size() == folder_key.size() || key[folder_key.size()] == '\\';
}

}  // namespace

fs::path identity_path(const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (!ec) return canonical;
  // canonical fails for a folder that does not exist; the weak form resolves the leading part that
  // does and normalizes the rest as text.
  fs::path weak = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return folder;
  // The weak form can keep a trailing separator, which would change the hash and so the id.
  return without_trailing_separator(weak);
}

std::optional<std::string> read_reaper_registry_path(const RegistryBackend& registry,
                                                     RegistryRoot root) {
  // The 64-bit view of the registry is asked first, then the view the process gets by default.
  auto key = registry.open_key(root, kReaperKey, kKeyRead | kKeyWow64_64Key);
  if (!key) key = registry.open_key(root, kReaperKey, kKeyRead);
  if (!key || !key->default_value) return std::nullopt;
  const auto text = registry_text(*key->default_value);
  if (!text) return std::nullopt;
  // White space goes first, since a quote behind a trailing blank would not be at the end and
  // would stay.
  std::string_view folder = trim_unicode_white_space(*text);
  while (folder.starts_with('"')) folder.remove_prefix(1);
  while (folder.ends_with('"')) folder.remove_suffix(1);
  if (folder.empty()) return std::nullopt;
  return std::string(folder);
}

std::vector<Install> find_standard_install(const RegistryBackend& registry) {
  const Platform platform = build_platform();
  std::optional<fs::path> program_dir;
  for (RegistryRoot root : {RegistryRoot::CurrentUser, RegistryRoot::LocalMachine}) {
    const auto candidate = read_reaper_registry_path(registry, root);
    // A key can outlive the program it names, so a path counts only if the executable is there;
    // otherwise the next root is tried.
    if (candidate && has_reaper_executable(*candidate, platform)) {
      program_dir = fs::path(*candidate);
      break;
    }
  }
  if (!program_dir) {
    fs::path fallback = default_program_dir(platform);
    if (!has_reaper_executable(fallback, platform)) return {};
    program_dir = std::move(fallback);
  }
  auto resource_dir = default_resource_dir(platform);
  if (!resource_dir) return {};
  return {Install{std::string(kStandardId), std::string(kDefaultLabel), InstallKind::Standard,
                  platform, std::move(program_dir), std::move(*resource_dir)}};
}

std::optional<Install> detect_install_at_folder(const fs::path& folder) {
  const Platform platform = build_platform();
  if (!has_reaper_executable(folder, platform)) return std::nullopt;
  fs::path program_dir = folder;
  // A program folder picked one level too deep, inside its bundle folder.
  if (without_trailing_separator(folder).filename() == kAppBundle) {
    program_dir = without_trailing_separator(folder).parent_path();
    // A bare relative REAPER.app has no parent in its text, so there is no program folder to name.
    if (program_dir.empty()) return std::nullopt;
  }
  Install install;
  install.platform = platform;
  if (is_portable_folder(program_dir, platform)) {
    install.kind = InstallKind::Portable;
    install.resource_dir = program_dir;
  } else {
    auto resource_dir = default_resource_dir(platform);
    if (!resource_dir) return std::nullopt;
    install.kind = InstallKind::Standard;
    install.resource_dir = std::move(*resource_dir);
  }
  install.label = label_of(program_dir);
  // Taken after the step out of the bundle, so picking the bundle or the folder around it gives
  // the same id.
  install.id = install_id_for_folder(program_dir);
  install.program_dir = std::move(program_dir);
  return install;
}

std::string install_id_for_folder(const fs::path& folder) {
  return install_id_from_path_text(
      replace_invalid_utf8(strip_verbatim_prefix(identity_path(folder).native())));
}

std::string install_id_from_path_text(std::string_view path_text) {
  return "p-" + sha256_hex(path_text).substr(0, kIdDigits);
}

std::optional<std::uint32_t> reaper_running_check(const fs::path& program_dir) {
  return find_reaper_process(process_snapshot(0), program_dir);
}

std::optional<std::uint32_t> reaper_running_check_full(const fs::path& program_dir) {
  return find_reaper_process(process_snapshot(kListingMaxAge), program_dir);
}

std::vector<ProcessEntry> process_snapshot(std::uint64_t max_age_seconds) {
  ProcessTable& table = process_table();
  {
    std::lock_guard lock(table.mutex);
    if (table.read_at) {
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::steady_clock::now() - *table.read_at);
      // The age is cut to whole seconds: with a limit of 3, a table 2.9 seconds old is served and
      // one 3.0 seconds old is not. A limit of 0 is never met, because no unsigned age is below
      // it.
      if (static_cast<std::uint64_t>(age.count()) < max_age_seconds) return table.processes;
    }
  }
  // Read without the lock: a slow /proc must not hold up callers served from the table.
  std::vector<ProcessEntry> fresh = read_system_processes();
  // Callers that found the table too old at the same time each read the system, and the last to
  // get here leaves its list in the table.
  std::lock_guard lock(table.mutex);
  table.read_at = std::chrono::steady_clock::now();
  table.processes = fresh;
  return fresh;
}

std::optional<std::uint32_t> find_reaper_process(const std::vector<ProcessEntry>& processes,
                                                 const fs::path& program_dir) {
  // The folder is matched both as written and with links resolved, because a process may be listed
  // under either path. If resolving fails, the written form alone is used.
  std::vector<std::string> folder_keys{path_match_key(program_dir)};
  std::error_code ec;
  const fs::path canonical = fs::canonical(program_dir, ec);
  if (!ec) folder_keys.push_back(path_match_key(canonical));

  std::optional<std::uint32_t> first_other;
  for (const ProcessEntry& process : processes) {
    const std::string key = path_match_key(process.exe);
    const bool inside = std::ranges::any_of(folder_keys, [&](const std::string& f) { return lies_in(key, f); });
    if (!inside) continue;
    if (is_reaper_program(process.exe)) return process.pid;
    // Kept only as a fallback: the loop goes on, since a program named reaper may still follow in
    // the list.
    if (!first_other) first_other = process.pid;
  }
  return first_other;
}

// The UNC form is tested first because it also begins with the shorter prefix.
// \\?\UNC\server\share becomes \\server\share, and \\?\C:\REAPER becomes C:\REAPER.
std::string strip_verbatim_prefix(std::string_view path_text) {
  if (path_text.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(path_text.substr(8));
  if (path_text.starts_with("\\\\?\\")) return std::string(path_text.substr(4));
  return std::string(path_text);
}

// A key is for comparing only, not for opening: /opt/REAPER/ and /opt/reaper both give
// \opt\reaper. The root folder gives an empty key, which lies_in refuses.
std::string path_match_key(const fs::path& path) {
  std::string text = replace_invalid_utf8(strip_verbatim_prefix(path.native()));
  while (text.ends_with('/') || text.ends_with('\\')) text.pop_back();
  // A program replaced while it runs shows in /proc with this suffix.
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  std::ranges::replace(text, '/', '\\');
  return unicode_lower(text);
}

}  // namespace orvn
