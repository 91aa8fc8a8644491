// How this copy of the program was installed, which decides which build of
// a new release fits it and how an update is put in place.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/codec.hpp"
#include "manager/folders.hpp"

namespace orvn {

enum class PackageKind {
  WinInstaller,
  WinMsi,
  WinPortable,
  LinuxDeb,
  LinuxAppImage,
  LinuxBinary,
  MacApp,
  MacBinary,
};

enum class UpdateStrategy { RunInstaller, OpenFile, ReplaceFile };

std::string_view package_kind_label(PackageKind kind);
UpdateStrategy package_kind_strategy(PackageKind kind);
// The kinds updated by replacing the program file.
bool package_kind_portable(PackageKind kind);
// Whether a downloaded update may be installed at start without asking:
// every kind that does not hand the package to the system.
bool package_kind_installs_at_start(PackageKind kind);

// The machine's Program Files folders, normalised ("/" separators, no
// trailing "/", ASCII lower case), in the order of the variables.
std::vector<std::string> program_files_dirs(const EnvLookup& env);

// What a Windows classification asks of the file system.
using RegularFileTest = bool (*)(const std::string& path);

// `os_name` is "windows", "macos" or anything else for Linux. Only the
// Windows rule reads `env` and `is_file`.
PackageKind classify_install_location(std::string_view os_name, const std::string& executable,
                                      bool appimage_present, const EnvLookup& env = {},
                                      RegularFileTest is_file = nullptr);

struct DetectedKind {
  PackageKind kind;
  // The file an update replaces or restarts: the running executable, or the
  // AppImage file for linuxAppImage. Empty when it cannot be found.
  std::filesystem::path program;
};

// What detection asks of the system; the tests give their own answers.
struct KindProbe {
  std::filesystem::path executable;
  // The value of APPIMAGE, resolved, when it names an existing regular file.
  std::optional<std::filesystem::path> appimage;
  // Whether a Debian package owns the path.
  bool (*dpkg_owns)(const std::filesystem::path& path);
};

DetectedKind detect_package_kind(const KindProbe& probe);
// The running program, asked afresh on every call; dpkg's answer is kept per
// path, as it takes up to a second and the file it owns does not move.
DetectedKind detect_package_kind();

// The running executable: /proc/self/exe, without the " (deleted)" that the
// kernel appends once the file was replaced or removed.
std::filesystem::path running_executable();

// The names dpkg -S is asked for, as glob patterns with their wild cards
// escaped: the path, and its merged-/usr alias (/usr/bin/x also as /bin/x).
std::vector<std::string> dpkg_queries(const std::filesystem::path& path);

}  // namespace orvn

namespace orvn::json {

template <>
struct EnumNames<PackageKind> {
  using K = PackageKind;
  static constexpr std::array names{
      std::pair{K::WinInstaller, std::string_view("winInstaller")},
      std::pair{K::WinMsi, std::string_view("winMsi")},
      std::pair{K::WinPortable, std::string_view("winPortable")},
      std::pair{K::LinuxDeb, std::string_view("linuxDeb")},
      std::pair{K::LinuxAppImage, std::string_view("linuxAppImage")},
      std::pair{K::LinuxBinary, std::string_view("linuxBinary")},
      std::pair{K::MacApp, std::string_view("macApp")},
      std::pair{K::MacBinary, std::string_view("macBinary")},
  };
};

template <>
struct EnumNames<UpdateStrategy> {
  using K = UpdateStrategy;
  static constexpr std::array names{
      std::pair{K::RunInstaller, std::string_view("runInstaller")},
      std::pair{K::OpenFile, std::string_view("openFile")},
      std::pair{K::ReplaceFile, std::string_view("replaceFile")},
  };
};

}  // namespace orvn::json
