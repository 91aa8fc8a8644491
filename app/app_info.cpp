// app_info: what the running program is. Every value is worked out afresh
// at each call, but for dpkg's answer, which the kind detection keeps.
#include <nlohmann/json.hpp>

#include "commands/commands.hpp"
#include "manager/build_platform.hpp"
#include "manager/folders.hpp"
#include "net/hosts.hpp"
#include "records.hpp"
#include "update/package_kind.hpp"

namespace orvn::app {

std::string app_info_json() {
  // A map object: the keys come out sorted whatever the order of insertion.
  nlohmann::json info = nlohmann::json::object();
  info["version"] = program_version();
  info["platform"] = kBuildPlatformKey;
  info["dataDir"] = app_data_dir().string();
  info["cacheDir"] = app_cache_dir().string();
  nlohmann::json hosts = nlohmann::json::array();
  for (std::string_view host : BUILTIN_HOSTS) hosts.push_back(host);
  info["allowedHosts"] = std::move(hosts);
  const PackageKind kind = detect_package_kind().kind;
  info["installKind"] = json::Codec<PackageKind>::text(kind);
  info["installKindLabel"] = package_kind_label(kind);
  info["portable"] = package_kind_portable(kind);
  return json::dump_compact(json::write_value(info));
}

void commands::app_info(Request& r, const CommandEnv&) { r.answer(Ok{app_info_json()}); }

}  // namespace orvn::app
