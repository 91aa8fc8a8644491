/*
 * Works out how the running copy was installed and maps that to a label and an update strategy.
 * The probing overload collects the executable path, the AppImage file and a dpkg test, then hands
 * them to the overload that decides. That one classifies by path first and asks dpkg only when the
 * path looks like a Debian install. The path rules take their inputs as arguments, so the Windows
 * and macOS branches can run on any system. Only dpkg's answers are kept between calls, in a map
 * behind a mutex.
 */
#include "update/package_kind.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "text/unicode.hpp"

extern char** environ;

namespace orvn {

namespace fs = std::filesystem;

std::string_view package_kind_label(PackageKind kind) {
  switch (kind) {
    case PackageKind::WinInstaller:
      return "Installed (Windows setup)";
    case PackageKind::WinMsi:
      return "Installed (MSI)";
    case PackageKind::WinPortable:
      return "Portable (single exe)";
    case PackageKind::LinuxDeb:
      return "Installed (.deb package)";
    case PackageKind::LinuxAppImage:
      return "Portable (AppImage)";
    case PackageKind::LinuxBinary:
    case PackageKind::MacBinary:
      return "Portable (single file)";
    case PackageKind::MacApp:
      return "Installed (app from disk image)";
  }
  return "";
}

// The portable and install-at-start answers below derive from this mapping, so a new kind without
// a case here becomes ReplaceFile and counts as both.
UpdateStrategy package_kind_strategy(PackageKind kind) {
  switch (kind) {
    case PackageKind::WinInstaller:
      return UpdateStrategy::RunInstaller;
    case PackageKind::WinMsi:
    case PackageKind::LinuxDeb:
    case PackageKind::MacApp:
      return UpdateStrategy::OpenFile;
    default:
      return UpdateStrategy::ReplaceFile;
  }
}

bool package_kind_portable(PackageKind kind) {
  return package_kind_strategy(kind) == UpdateStrategy::ReplaceFile;
}

bool package_kind_installs_at_start(PackageKind kind) {
  return package_kind_strategy(kind) != UpdateStrategy::OpenFile;
}

namespace {

// Invalid UTF-8 is replaced first, then separators and ASCII case are unified, so "C:\Program
// Files" becomes "c:/program files" and plain prefix tests suffice.
std::string normalised(std::string_view text) {
  std::string out = replace_invalid_utf8(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return ascii_lower(out);
}

bool is_windows_installer_folder(const std::string& executable, RegularFileTest is_file) {
  const std::size_t cut = executable.find_last_of("/\\");
  if (cut == std::string::npos || !is_file) return false;
  return is_file(executable.substr(0, cut + 1) + "uninstall.exe");
}

PackageKind classify_windows(const std::string& executable, const std::string& text,
                             const EnvLookup& env, RegularFileTest is_file) {
  // Tested before the folders, because a setup install under Program Files would otherwise count
  // as an MSI.
  if (is_windows_installer_folder(executable, is_file)) return PackageKind::WinInstaller;
  const std::vector<std::string> dirs = env ? program_files_dirs(env) : std::vector<std::string>{};
  // With no usable variable, a path containing "/program files" anywhere is taken as an MSI
  // install.
  if (dirs.empty()) {
    return text.find("/program files") != std::string::npos ? PackageKind::WinMsi
                                                              : PackageKind::WinPortable;
  }
  for (const std::string& dir : dirs) {
    // The added "/" keeps "c:/program files" from matching "c:/program files (x86)/x.exe".
    if (text.starts_with(dir + "/")) return PackageKind::WinMsi;
  }
  return PackageKind::WinPortable;
}

}  // namespace

std::vector<std::string> program_files_dirs(const EnvLookup& env) {
  std::vector<std::string> dirs;
  for (std::string_view name : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"}) {
    const std::optional<std::string> value = env(name);
    if (!value || !is_valid_utf8(*value)) continue;
    std::string dir = normalised(*value);
    while (dir.ends_with('/')) dir.pop_back();
    // A value of only slashes ends up empty and is dropped; as a prefix it would match every path
    // starting with "/".
    if (!dir.empty()) dirs.push_back(std::move(dir));
  }
  return dirs;
}

PackageKind classify_install_location(std::string_view os_name, const std::string& executable,
                                      bool appimage_present, const EnvLookup& env,
                                      RegularFileTest is_file) {
  const std::string text = normalised(executable);
  if (os_name == "macos") {
    return text.find(".app/contents/macos/") != std::string::npos ? PackageKind::MacApp
                                                                   : PackageKind::MacBinary;
  }
  if (os_name == "windows") return classify_windows(executable, text, env, is_file);
  // Comes before the path test, so an AppImage kept under /opt is still an AppImage.
  if (appimage_present) return PackageKind::LinuxAppImage;
  if (text.size() >= 5 && (text.starts_with("/usr/") || text.starts_with("/opt/"))) {
    return PackageKind::LinuxDeb;
  }
  return PackageKind::LinuxBinary;
}

DetectedKind detect_package_kind(const KindProbe& probe) {
  PackageKind kind = classify_install_location("linux", probe.executable.string(),
                                               probe.appimage.has_value());
  // A path under /usr or /opt is only a hint: a file copied there by hand has no owning package
  // and is updated as a plain binary.
  if (kind == PackageKind::LinuxDeb && !probe.dpkg_owns(probe.executable)) {
    kind = PackageKind::LinuxBinary;
  }
  // The optional is set here, since this kind is returned only when an AppImage was present.
  if (kind == PackageKind::LinuxAppImage) return {kind, *probe.appimage};
  return {kind, probe.executable};
}

fs::path running_executable() {
  constexpr std::string_view kDeleted = " (deleted)";
  std::error_code ec;
  std::string path = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) return {};
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

// For "/usr/bin/x" this gives "/usr/bin/x" and "/bin/x", because a package may list its file under
// either name. A name such as "a[1]" becomes "a\[1]", so dpkg matches it literally.
std::vector<std::string> dpkg_queries(const fs::path& path) {
  auto escaped = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  };
  const std::string text = path.string();
  std::vector<std::string> queries{escaped(text)};
  for (std::string_view merged : {"/usr/bin/", "/usr/sbin/", "/usr/lib/"}) {
    if (text.starts_with(merged)) queries.push_back(escaped(text.substr(4)));
  }
  return queries;
}

namespace {

// dpkg -S QUERY with every standard stream on /dev/null; true on exit code 0.
bool dpkg_search(const std::string& query) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  char dpkg[] = "dpkg";
  char search[] = "-S";
  // argv needs writable char pointers, hence the local arrays and this copy.
  std::string argument = query;
  char* argv[] = {dpkg, search, argument.data(), nullptr};
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, "dpkg", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // A dpkg that cannot be started counts as not owning the path.
  if (started != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The lock is released while dpkg runs, so a slow query does not block other lookups. Two threads
// may then ask about the same path; emplace keeps the first answer.
bool system_dpkg_owns(const fs::path& path) {
  static std::mutex mutex;
  static std::map<fs::path, bool> answers;
  {
    std::lock_guard lock(mutex);
    if (auto found = answers.find(path); found != answers.end()) return found->second;
  }
  bool owned = false;
  for (const std::string& query : dpkg_queries(path)) {
    if ((owned = dpkg_search(query))) break;
  }
  std::lock_guard lock(mutex);
  answers.emplace(path, owned);
  return owned;
}

std::optional<fs::path> appimage_file() {
  const std::optional<std::string> value = process_env("APPIMAGE");
  if (!value || value->empty()) return std::nullopt;
  std::error_code ec;
  // Resolving links makes an update replace the AppImage itself rather than a link to it; a
  // missing file gives an error and so no value.
  fs::path resolved = fs::canonical(*value, ec);
  if (ec || !fs::is_regular_file(resolved, ec)) return std::nullopt;
  return resolved;
}

}  // namespace

DetectedKind detect_package_kind() {
  return detect_package_kind(KindProbe{running_executable(), appimage_file(), &system_dpkg_owns});
}

}  // namespace orvn
