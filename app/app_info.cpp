// app_info: what the running program is. Every value is worked out afresh
// at each call; nothing is cached.
#include <nlohmann/json.hpp>

#include "commands/commands.hpp"
#include "manager/folders.hpp"
#include "net/hosts.hpp"
#include "platform/build_platform.hpp"
#include "records.hpp"

namespace orvn::app {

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
      return "Portable (single file)";
    case PackageKind::MacApp:
      return "Installed (app from disk image)";
    case PackageKind::MacBinary:
      return "Portable (single file)";
  }
  return "";
}

bool package_kind_portable(PackageKind kind) {
  switch (kind) {
    case PackageKind::WinPortable:
    case PackageKind::LinuxAppImage:
    case PackageKind::LinuxBinary:
    case PackageKind::MacBinary:
      return true;
    default:
      return false;
  }
}

PackageKind current_package_kind() { return PackageKind::LinuxBinary; }

std::string app_info_json() {
  // A map object: the keys come out sorted whatever the order of insertion.
  nlohmann::json info = nlohmann::json::object();
  info["version"] = kProgramVersion;
  info["platform"] = kBuildPlatformKey;
  info["dataDir"] = app_data_dir().string();
  info["cacheDir"] = app_cache_dir().string();
  nlohmann::json hosts = nlohmann::json::array();
  for (std::string_view host : BUILTIN_HOSTS) hosts.push_back(host);
  info["allowedHosts"] = std::move(hosts);
  const PackageKind kind = current_package_kind();
  info["installKind"] = json::Codec<PackageKind>::text(kind);
  info["installKindLabel"] = package_kind_label(kind);
  info["portable"] = package_kind_portable(kind);
  return json::dump_compact(json::write_value(info));
}

void commands::app_info(Request& r, const CommandEnv&) { r.answer(Ok{app_info_json()}); }

}  // namespace orvn::app
