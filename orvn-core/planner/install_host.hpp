// The planner's view of one existing installation: its component rows and
// the answers about its files, read once before planning. The plan commands
// make one per planning call, hand `context()` to a planner entry point and
// drop it when the call returns (closing the registry).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalog/installed.hpp"
#include "catalog/refresh.hpp"
#include "catalog/rows.hpp"
#include "planner/context.hpp"

namespace orvn {

// What a host reads of the installation: the registry, opened for writing
// (see below), and the component state.
InstalledContext read_installation(const Install& install);

class InstallationHost final : public PlannerHost {
 public:
  // Reads the installation: the overview's REAPER row and component rows,
  // then a not-installed row for every package of another repository that
  // the overview does not list; ReaPack's registry, opened for writing so
  // its writable flag is what an apply would meet, but never created and
  // never written; the component state file. Nothing here fails: what
  // cannot be read counts as nothing recorded. `pins` are the
  // installation's pinned ids; `include_prerelease` is the "pre" channel.
  InstallationHost(const Catalog& catalog, const Install& install,
                   std::span<const std::string> pins, bool include_prerelease);
  // The same from the registry and state read_installation read before.
  InstallationHost(const Catalog& catalog, const Install& install, InstalledContext installed,
                   std::span<const std::string> pins, bool include_prerelease);
  InstallationHost(const InstallationHost&) = delete;
  InstallationHost& operator=(const InstallationHost&) = delete;

  // The context of one planning call; it borrows this host, its rows and the catalog.
  PlanContext context(std::vector<std::string> replace_foreign,
                      std::vector<std::string> skip_requires) const;

  std::span<const ComponentRow> rows() const { return rows_; }
  // True also when there is no registry or it could not be opened.
  bool registry_writable() const;

  std::vector<std::string> component_files(std::string_view id) const override;
  // Regular files only: a FIFO or device at a target would block or never end.
  std::optional<std::string> file_sha256(const std::filesystem::path& path) const override;
  std::int64_t registry_file_main(std::string_view id, std::string_view path) const override;
  std::optional<std::string> recorded_checksum(std::string_view id,
                                               std::string_view path) const override;
  std::optional<RegistryKey> registry_owner(std::string_view id) const override;

 private:
  // The component's own registry entry, for a package of a ReaPack index.
  const RegistryEntry* own_entry(std::string_view id) const;
  const nlohmann::json* state_files(std::string_view id) const;

  const Catalog& catalog_;
  Install install_;
  // Registered path with "/" separators -> (position of its entry, its main
  // bits), the first file of that form in entry order.
  std::unordered_map<std::string, std::pair<std::size_t, std::int64_t>, TextHash, std::equal_to<>>
      mains_;
  bool include_prerelease_;
  InstalledContext installed_;
  std::vector<ComponentRow> rows_;
};

}  // namespace orvn
