/*
 * Finds a stored installation and builds what the pages show of it. The two overview builders read
 * the pins and the pre-release switch from the manager's data folder at the moment of the call, so
 * a changed setting shows without a restart. The shared state is touched only to copy the catalog
 * snapshot out under its lock; the file work then goes on without it.
 */
#include "install_views.hpp"

#include <algorithm>
#include <mutex>

#include "detect_installs.hpp"
#include "manager/folders.hpp"
#include "manager/profiles.hpp"
#include "manager/settings.hpp"

namespace orvn::app {

std::expected<Install, ApiError> find_install(std::string_view id) {
  auto installs = load_installs_with_scan(manager_data_dir());
  if (!installs) return std::unexpected(to_api_error(installs.error()));
  // An unreadable list has already returned its own error above, so reaching the end here means
  // only that no id matched.
  auto found = std::ranges::find(*installs, id, &Install::id);
  if (found == installs->end()) return std::unexpected(not_found_error("installation"));
  return std::move(*found);
}

bool prerelease_channel() { return load_settings(manager_data_dir()).channel == "pre"; }

Overview install_view(const Catalog& catalog, const Install& install) {
  const auto pins = pins_of_install(manager_data_dir(), install.id);
  return build_overview(catalog, install, pins, prerelease_channel());
}

Overview install_view(const Catalog& catalog, const Install& install, InstalledContext& context) {
  const auto pins = pins_of_install(manager_data_dir(), install.id);
  return build_overview(catalog, install, pins, prerelease_channel(), context);
}

std::future<InstalledContext> read_installed_meanwhile(const Install& install) {
  // The lambda holds its own copy of the installation, because the caller's may be gone before the
  // read ends. An exception from the read comes out of the future's get().
  return std::async(std::launch::async | std::launch::deferred, [install] {
    InstalledContext context = open_registry_and_state(install);
    context.reaper_running = reaper_runs_from(install);
    return context;
  });
}

Snapshot current_snapshot(Shared& st) {
  std::lock_guard lock(st.state_lock);
  return st.state.catalog_snapshot;
}

// The row is built on the reference, after the lock is let go: the overview
// reads the installation's files, and other commands must not wait for that.
InstallRow install_row_cached(Shared& st, const Install& install) {
  // This copy keeps the row on one catalog even if another command replaces the shared snapshot
  // meanwhile.
  const Snapshot snapshot = current_snapshot(st);
  if (!snapshot) return install_row(install, 0);
  return install_view(*snapshot, install).install;
}

}  // namespace orvn::app
