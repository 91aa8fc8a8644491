/*
 * Works out where the program's own files and REAPER's folders lie, and prepares the environment
 * handed to a launched program. Folder lookups read environment variables first and fall back to
 * the user database or fixed paths; apart from the checks for REAPER's files, they do not test
 * whether the folder exists. The environment half runs in steps: copy the inherited variables,
 * compute the AppImage changes, apply them, then flatten the result into "NAME=value" strings.
 */
#include "manager/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "manager/paths.hpp"
#include "text/unicode.hpp"

// Declared outside the namespace because it is the C library's variable; inside orvn the name
// would mean another one.
extern char** environ;

namespace orvn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOrganisation = "Pellwick";
constexpr std::string_view kApplication = "Orvenast";

// A variable counts only when it is set and not empty.
std::optional<std::string> env_nonempty(std::string_view name) {
  auto value = process_env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The XDG base-directory rule: a relative value is ignored.
std::optional<fs::path> env_absolute_dir(std::string_view name) {
  auto value = env_nonempty(name);
  if (!value || !fs::path(*value).is_absolute()) return std::nullopt;
  return fs::path(*value);
}

std::optional<fs::path> profile_dir_of_user() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it knows no limit; 16384 bytes are used then.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry is no error to getpwuid_r: it returns 0 and leaves `found` null, so
  // both are tested.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  // pw_dir points into `buffer`, so the path must be copied out before the function returns.
  return fs::path(found->pw_dir);
}

struct KnownFolders {
  fs::path data;
  fs::path cache;
};

// Both are looked up together: when either is missing, neither is used.
std::optional<KnownFolders> known_folders() {
  const auto home = home_dir();
  // The variable wins over the home folder: with XDG_DATA_HOME unset and a home of /home/u, data
  // is /home/u/.local/share. Without a home, both variables must be set to absolute paths.
  auto base = [&](std::string_view var, const char* below_home) -> std::optional<fs::path> {
    if (auto dir = env_absolute_dir(var)) return dir;
    if (home) return *home / below_home;
    return std::nullopt;
  };
  auto data = base("XDG_DATA_HOME", ".local/share");
  auto cache = base("XDG_CACHE_HOME", ".cache");
  if (!data || !cache) return std::nullopt;
  return KnownFolders{std::move(*data), std::move(*cache)};
}

fs::path system_temp_dir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

// Windows folders keep their own separator even when computed here.
fs::path windows_child(std::string base, std::string_view name) {
  // Joined as text, since the path operator would put "/" between the parts on Linux. A base that
  // already ends in a separator, such as "D:\", gets no second one.
  if (!base.ends_with('\\') && !base.ends_with('/')) base += '\\';
  return fs::path(base + std::string(name));
}

// Exists (links followed) and is not a folder.
bool is_file_like(const fs::path& p) {
  // A system call reads a path only up to its first NUL, so it would examine a different, shorter
  // path.
  if (path_has_nul(p.native())) return false;
  std::error_code ec;
  const auto status = fs::status(p, ec);
  return !ec && fs::exists(status) && !fs::is_directory(status);
}

// A folder written with a trailing "/" still has a last name.
fs::path without_trailing_separator(const fs::path& folder) {
  // "/Applications/REAPER.app/" has an empty last name; its parent path is the same folder without
  // the slash.
  return folder.has_filename() ? folder : folder.parent_path();
}

bool is_app_bundle(const fs::path& folder, Platform platform) {
  return platform_family(platform) == PlatformFamily::Macos &&
         without_trailing_separator(folder).filename() == "REAPER.app";
}

// Lists of paths joined by ":", from which only the entries inside the image are taken out; the
// variables in kAppImageVars are removed whole.
constexpr std::array<std::string_view, 21> kSearchPathVars = {
    "LD_LIBRARY_PATH", "LD_PRELOAD", "PATH", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS",
    "GIO_EXTRA_MODULES", "GDK_PIXBUF_MODULE_FILE", "GDK_PIXBUF_MODULEDIR", "GTK_PATH",
    "GTK_EXE_PREFIX", "GTK_IM_MODULE_FILE", "GST_PLUGIN_PATH", "GST_PLUGIN_SYSTEM_PATH",
    "GST_PLUGIN_SCANNER", "GSETTINGS_SCHEMA_DIR", "PERLLIB", "PYTHONHOME", "PYTHONPATH",
    "QT_PLUGIN_PATH", "WEBKIT_EXEC_PATH", "WEBKIT_INJECTED_BUNDLE_PATH",
};
constexpr std::array<std::string_view, 4> kAppImageVars = {"APPDIR", "APPIMAGE", "ARGV0", "OWD"};

// The change for one search-path variable, or nothing when no entry points into the image.
std::optional<EnvChange> without_prefix(std::string_view name, std::string_view value,
                                        std::string_view prefix) {
  // With the prefix "/tmp/.mount_x", the value "/tmp/.mount_x/lib:/usr/lib" becomes "/usr/lib".
  // Kept entries stay in their order.
  std::string kept;
  bool any_kept = false;
  bool dropped = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = value.find(':', start);
    const std::string_view entry = value.substr(start, colon == value.npos ? value.npos : colon - start);
    if (entry.starts_with(prefix)) {
      dropped = true;
    } else {
      // any_kept is asked rather than whether `kept` is empty, because an empty entry counts as
      // one: when the first entry of "/tmp/.mount_x/lib::/a" is dropped, ":/a" remains.
      if (any_kept) kept += ':';
      kept += entry;
      any_kept = true;
    }
    // Tested after the entry is handled, so the last entry, which no colon follows, is not missed.
    if (colon == value.npos) break;
    start = colon + 1;
  }
  if (!dropped) return std::nullopt;
  // Nothing left means the variable is removed, not set to an empty string, which a search path
  // can take as the current folder.
  if (!any_kept) return EnvChange{std::string(name), std::nullopt};
  return EnvChange{std::string(name), std::move(kept)};
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  // A string_view need not end in NUL, which getenv requires, hence the copy. The value is copied
  // too, so later changes to the environment do not reach it.
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> home_dir() {
  // The first source that answers wins: HOME, USERPROFILE, the drive and path pair, then the user
  // database. HOMEPATH may be empty, but HOMEDRIVE may not.
  if (auto home = env_nonempty("HOME")) return fs::path(*home);
  if (auto profile = env_nonempty("USERPROFILE")) return fs::path(*profile);
  auto drive = env_nonempty("HOMEDRIVE");
  auto path = process_env("HOMEPATH");
  if (drive && path) return fs::path(*drive) / *path;
  return profile_dir_of_user();
}

fs::path app_folder(AppFolder which) {
  const bool data = which == AppFolder::Data;
  if (auto known = known_folders()) {
    return (data ? known->data : known->cache) / kOrganisation / kApplication /
           (data ? "data" : "cache");
  }
  fs::path fallback = system_temp_dir() / kApplication;
  // In the temporary folder the cache lies inside the data folder, whereas the known folders keep
  // the two apart. Whatever removes the data folder there takes the cache along.
  return data ? fallback : fallback / "cache";
}

fs::path app_data_dir() { return app_folder(AppFolder::Data); }
fs::path app_cache_dir() { return app_folder(AppFolder::Cache); }
fs::path manager_data_dir() { return app_data_dir(); }

fs::path reaper_executable_path(const fs::path& program_dir, Platform platform) {
  switch (platform_family(platform)) {
    case PlatformFamily::Windows: return program_dir / "reaper.exe";
    case PlatformFamily::Macos: return program_dir / "REAPER.app" / "Contents" / "MacOS" / "REAPER";
    case PlatformFamily::Linux: return program_dir / "reaper";
  }
  return program_dir / "reaper";
}

bool has_reaper_executable(const fs::path& folder, Platform platform) {
  // On macOS `folder` may be the bundle itself or the folder that holds it; the executable is
  // looked for accordingly.
  if (is_app_bundle(folder, platform)) {
    return is_file_like(folder / "Contents" / "MacOS" / "REAPER");
  }
  return is_file_like(reaper_executable_path(folder, platform));
}

bool is_portable_folder(const fs::path& folder, Platform platform) {
  if (!has_reaper_executable(folder, platform)) return false;
  // A portable macOS REAPER keeps its reaper.ini beside the bundle, not inside it.
  const fs::path settings_dir =
      is_app_bundle(folder, platform) ? without_trailing_separator(folder).parent_path() : folder;
  // For "/Apps/REAPER.app" the file looked for is "/Apps/reaper.ini"; for other folders it lies
  // beside the executable.
  return is_file_like(settings_dir / "reaper.ini");
}

fs::path default_program_dir(Platform platform) {
  switch (platform_family(platform)) {
    case PlatformFamily::Windows: {
      // In a 32-bit process on 64-bit Windows, ProgramFiles names the folder for 32-bit programs,
      // so ProgramW6432 is asked first.
      auto base = env_nonempty("ProgramW6432");
      if (!base) base = env_nonempty("ProgramFiles");
      return windows_child(base.value_or("C:\\Program Files"), "REAPER (x64)");
    }
    case PlatformFamily::Macos: return "/Applications";
    case PlatformFamily::Linux: {
      if (auto home = home_dir()) return *home / "opt" / "REAPER";
      return "/opt/REAPER";
    }
  }
  return "/opt/REAPER";
}

std::optional<fs::path> default_resource_dir(Platform platform) {
  switch (platform_family(platform)) {
    case PlatformFamily::Windows: {
      // Without APPDATA there is no answer rather than a guess, and callers must handle the empty
      // result.
      if (auto appdata = env_nonempty("APPDATA")) return windows_child(*appdata, "REAPER");
      return std::nullopt;
    }
    case PlatformFamily::Macos: {
      if (auto home = home_dir()) return *home / "Library" / "Application Support" / "REAPER";
      return std::nullopt;
    }
    case PlatformFamily::Linux: {
      if (auto config = env_absolute_dir("XDG_CONFIG_HOME")) return *config / "REAPER";
      if (auto home = home_dir()) return *home / ".config" / "REAPER";
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::vector<EnvChange> appimage_env_fixes(const EnvLookup& lookup) {
  // A value that is not valid UTF-8 counts as unset.
  auto text = [&](std::string_view name) -> std::optional<std::string> {
    auto value = lookup(name);
    if (value && !is_valid_utf8(*value)) return std::nullopt;
    return value;
  };
  const auto appdir = text("APPDIR");
  // Both variables must be set for any change to be made; APPIMAGE may be empty, APPDIR may not.
  if (!appdir || appdir->empty() || !text("APPIMAGE")) return {};
  // A view into `appdir`, which must outlive it. Trailing slashes are cut so that an entry naming
  // the image's folder itself matches too.
  std::string_view prefix = *appdir;
  while (prefix.ends_with('/')) prefix.remove_suffix(1);

  std::vector<EnvChange> changes;
  for (std::string_view name : kSearchPathVars) {
    if (auto value = text(name)) {
      if (auto change = without_prefix(name, *value, prefix)) changes.push_back(std::move(*change));
    }
  }
  // Removed whatever they hold, so the launched program does not take itself for part of the
  // image.
  for (std::string_view name : kAppImageVars) {
    if (text(name)) changes.push_back({std::string(name), std::nullopt});
  }
  return changes;
}

ChildEnvironment inherited_environment() {
  ChildEnvironment env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    // Split at the first "=", so "A=b=c" gives the name "A" and the value "b=c". Entries without a
    // name or without "=" are skipped.
    if (eq == text.npos || eq == 0) continue;
    // The first of two equal names wins, as it does for getenv.
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

void apply_env_changes(ChildEnvironment& env, const std::vector<EnvChange>& changes) {
  for (const auto& change : changes) {
    // A change without a value removes the variable; removing one that is absent does nothing.
    if (change.value) env.insert_or_assign(change.name, *change.value);
    else env.erase(change.name);
  }
}

void apply_appimage_env_fixes(ChildEnvironment& env) {
  // The changes are computed from this process's environment, not from `env`, so they overwrite
  // what a caller set there for the same names. A caller's own changes belong after this call.
  apply_env_changes(env, appimage_env_fixes(process_env));
}

std::vector<std::string> environment_entries(const ChildEnvironment& env) {
  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace orvn
