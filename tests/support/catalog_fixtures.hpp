// Small catalogs and installations for the tests of the installed state, the
// component rows and the package browser: entries as an index would give
// them, and a temporary resource folder with a registry, a state.json and
// files on disk.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exec/state.hpp"
#include "manager/install.hpp"
#include "registry/reapack_registry.hpp"
#include "repos.hpp"
#include "sources/catalog_entry.hpp"
#include "support/testutil.hpp"

namespace orvn::test {

// The two built-in repositories and one other.
inline const std::string kMakerUrl(kBuiltinRepositories[0].url);
inline const std::string kExtensionsUrl(kBuiltinRepositories[1].url);
inline const std::string kOtherUrl = "https://example.test/other/index.xml";

inline Release release(std::string version, std::vector<std::string> targets = {},
                       bool prerelease = false) {
  Release r{.version = parse_version(version), .prerelease = prerelease};
  for (std::string& target : targets) {
    r.files.push_back(
        ReleaseFile{.url = "https://files.example.test/" + target, .target = std::move(target)});
  }
  return r;
}

// "pkg:{index}/{category}/{package}" from the index at `url`.
inline CatalogEntry package_entry(std::string index, std::string category, std::string package,
                                  std::vector<Release> releases, std::string url = kOtherUrl) {
  return CatalogEntry{.id = fmt::format("pkg:{}/{}/{}", index, category, package),
                      .name = package,
                      .releases = std::move(releases),
                      .category = std::move(category),
                      .origin = ReapackIndexOrigin{std::move(url), std::move(index)},
                      .kind = ComponentKind::Script};
}

// A portable installation in a fresh folder, with helpers to put things in it.
class InstallFolder {
 public:
  InstallFolder()
      : install_{.id = "p-0123456789ab",
                 .label = "test",
                 .kind = InstallKind::Portable,
                 .platform = Platform::LinuxX86_64,
                 .program_dir = dir_.path(),
                 .resource_dir = dir_.path()} {}

  Install& install() { return install_; }
  const fs::path& path() const { return dir_.path(); }

  void write(const std::string& relative, std::string_view bytes = "") {
    write_file(dir_ / relative, bytes);
  }
  void register_package(const RegSpec& spec) {
    auto registry = open_reapack_registry(dir_.path(), RegistryAccess::Create);
    ASSERT_TRUE(registry && *registry);
    ASSERT_TRUE(registry_upsert_entry(**registry, spec));
  }
  void register_package(std::string remote, std::string category, std::string package,
                        std::string version, std::vector<std::string> paths = {}) {
    RegSpec spec{.remote = std::move(remote),
                 .category = std::move(category),
                 .package = std::move(package),
                 .version = std::move(version)};
    for (std::string& path : paths) spec.files.push_back(RegFile{.path = std::move(path)});
    register_package(spec);
  }
  void record_state(const std::string& id, nlohmann::json record) {
    ComponentStateMap state = load_component_state(install_);
    state[id] = std::move(record);
    ASSERT_TRUE(save_component_state(install_, state));
  }

 private:
  TempDir dir_;
  Install install_;
};

}  // namespace orvn::test
