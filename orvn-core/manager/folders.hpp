// The program's own per-user folders, REAPER's folders by platform, and the
// environment a child process gets when we run from an AppImage.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/platform.hpp"

namespace orvn {

enum class AppFolder { Data, Cache };

// Computed afresh on every call and never created here (the writer of a
// file creates its folders). Falls back to the system temporary folder when
// the per-user folders cannot be found; never fails.
std::filesystem::path app_folder(AppFolder which);
std::filesystem::path app_data_dir();
std::filesystem::path app_cache_dir();
// The data folder as handed to the stores.
std::filesystem::path manager_data_dir();

std::optional<std::filesystem::path> home_dir();

std::filesystem::path reaper_executable_path(const std::filesystem::path& program_dir,
                                             Platform platform);
bool has_reaper_executable(const std::filesystem::path& folder, Platform platform);
bool is_portable_folder(const std::filesystem::path& folder, Platform platform);
std::filesystem::path default_program_dir(Platform platform);
std::optional<std::filesystem::path> default_resource_dir(Platform platform);

// One change to a child process's environment; no value means removal.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const EnvChange&) const = default;
};

// Reads one variable of our own environment; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Our own environment variable as its raw bytes.
std::optional<std::string> process_env(std::string_view name);

// What a child must not inherit from an AppImage's runtime: search-path
// entries into the mounted image (which vanish when we exit) and the
// AppImage's own variables. Empty unless both APPDIR and APPIMAGE are set.
std::vector<EnvChange> appimage_env_fixes(const EnvLookup& lookup);

// The environment a child process starts with; built from ours, changed,
// then turned into the "NAME=value" entries that posix_spawn takes.
using ChildEnvironment = std::map<std::string, std::string, std::less<>>;

ChildEnvironment inherited_environment();
void apply_env_changes(ChildEnvironment& env, const std::vector<EnvChange>& changes);
// Applies the fixes computed from our real environment; ours stays untouched.
void apply_appimage_env_fixes(ChildEnvironment& env);
std::vector<std::string> environment_entries(const ChildEnvironment& env);

}  // namespace orvn
