// The JSON of command results. Every result is one compact UTF-8 text:
// declared records keep their declared key order, maps and map-built
// objects come out in ascending byte order of their keys, absent values are
// null and never left out, and texts are escaped only where JSON requires
// (quotation mark, reverse solidus, control characters; "\u00xx" in lower
// case for the controls without a short escape).
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "bridge.hpp"
#include "json/json.hpp"

namespace orvn::app {

template <class T>
Ok ok_record(const T& result) {
  return Ok{json::to_compact(result)};
}
inline Ok ok_null() { return Ok{"null"}; }

// How this copy of the program is installed.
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

std::string_view package_kind_label(PackageKind kind);
// The kinds that are updated by replacing the program file.
bool package_kind_portable(PackageKind kind);
// Until the self-update's detection is built, every copy counts as a single
// program file, which is what a build from source is.
PackageKind current_package_kind();

// The application information as its compact JSON object.
std::string app_info_json();

}  // namespace orvn::app

namespace orvn::json {

template <>
struct EnumNames<app::PackageKind> {
  using K = app::PackageKind;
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

}  // namespace orvn::json
