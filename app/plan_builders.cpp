/*
 * Prepares the planner's input and runs one planner entry against an existing installation.
 * Requested ids are expanded first; then the installed state, read on the spot or handed over by
 * the read-ahead, goes with pins and channel into a host that lives for one call. The read-ahead
 * starts its thread in the constructor and take() collects the result, trusting it only if the
 * file stamps from before the read still match.
 */
#include "plan_builders.hpp"

#include <algorithm>
#include <system_error>

#include "install_views.hpp"
#include "manager/component_state.hpp"
#include "manager/folders.hpp"
#include "manager/profiles.hpp"
#include "planner/install_host.hpp"
#include "registry/reapack_registry.hpp"

namespace orvn::app {

namespace {

constexpr std::string_view kMakerWildcard = "pw:*";

}  // namespace

Ids expand_component_ids(const Catalog& catalog, std::span<const std::string> ids) {
  Ids out;
  auto push = [&out](const std::string& id) {
    // Compares with the last id only, so a, a, b, a becomes a, b, a. The check also spans the seam
    // between a named id and an expanded wildcard.
    if (out.empty() || out.back() != id) out.push_back(id);
  };
  for (const std::string& id : ids) {
    if (id != kMakerWildcard) {
      push(id);
      continue;
    }
    for (const CatalogEntry& entry : catalog.entries) {
      if (entry.pellwick) push(entry.id);
    }
  }
  return out;
}

Ids theme_ids(const Catalog& catalog) {
  Ids out;
  for (const CatalogEntry& entry : catalog.entries) {
    if (entry.pellwick && entry.kind == ComponentKind::Theme) out.push_back(entry.id);
  }
  return out;
}

std::expected<Plan, ApiError> plan_for_existing(const Catalog& catalog, const Install& install,
                                                Ids replace_foreign, Ids skip_requires,
                                                const PlannerEntry& entry) {
  return plan_for_existing(catalog, install, read_installation(install), std::move(replace_foreign),
                           std::move(skip_requires), entry);
}

std::expected<Plan, ApiError> plan_for_existing(const Catalog& catalog, const Install& install,
                                                InstalledContext installed, Ids replace_foreign,
                                                Ids skip_requires, const PlannerEntry& entry) {
  const Ids pins = pins_of_install(manager_data_dir(), install.id);
  // The host must outlive the entry call, which works on a context drawn from it; it is destroyed
  // when this function returns, after the plan has been moved out.
  const InstallationHost host(catalog, install, std::move(installed), pins, prerelease_channel());
  auto plan = entry(host.context(std::move(replace_foreign), std::move(skip_requires)));
  if (!plan) return std::unexpected(to_api_error(plan.error()));
  return std::move(*plan);
}

// The stamps are taken before the thread starts, so a change during the read shows up as a
// difference in take(). The thread refers to the member install_, not to the caller's object; that
// member is declared before the future, so it is still there while the future's destructor waits.
InstalledReadAhead::InstalledReadAhead(const Install& install, Reader read)
    : install_(install), reader_(read), before_(stamps()) {
  try {
    read_ = std::async(std::launch::async, reader_, std::cref(install_));
  } catch (const std::system_error&) {
    // No thread to spare: take() reads them itself.
  }
}

// The registry with its journal or write-ahead log, and the state file.
std::vector<FileStamp> InstalledReadAhead::stamps() const {
  const std::filesystem::path registry = reapack_registry_path(install_.resource_dir);
  std::vector<FileStamp> out;
  // The side files count too, because SQLite can hold a committed change in the write-ahead log
  // while the main file stays the same.
  for (const char* suffix : {"", "-journal", "-wal"}) {
    out.push_back(file_stamp(std::filesystem::path(registry) += suffix));
  }
  out.push_back(file_stamp(component_state_path(install_)));
  return out;
}

InstalledContext InstalledReadAhead::take() {
  // No valid future means the thread could not be started, so the read happens here on the calling
  // thread.
  if (!read_.valid()) return reader_(install_);
  InstalledContext read = read_.get();
  if (stamps() != before_) return reader_(install_);
  return read;
}

}  // namespace orvn::app
