// An installation as the commands find it and show it: the lookup with the
// command layer's not-found error, its overview with its pins and the
// pre-release switch, and its row with or without a catalog.
#pragma once

#include <expected>
#include <future>
#include <string_view>

#include "api_error.hpp"
#include "catalog/rows.hpp"
#include "manager/install.hpp"
#include "catalog_gate.hpp"

namespace orvn::app {

// The first stored installation with exactly this id; "installation not
// found" (which never names the id) otherwise, and the error of a list that
// cannot be read.
std::expected<Install, ApiError> find_install(std::string_view id);

// Read from settings.json at every call: only the exact text "pre" counts.
bool prerelease_channel();

Overview install_view(const Catalog& catalog, const Install& install);
// The same with the installation's registry and state already read.
Overview install_view(const Catalog& catalog, const Install& install, InstalledContext& context);

// The installation's registry and state, and whether REAPER runs from it,
// read on a thread of their own while the caller goes on (building the
// catalog, say); when no thread can be started they are read when asked for.
std::future<InstalledContext> read_installed_meanwhile(const Install& install);

// The snapshot as it is now, if any; never builds.
Snapshot current_snapshot(Shared& st);

// With a snapshot, the row of the installation's overview (its REAPER
// version and update count); without one, the bare row. Builds no catalog.
InstallRow install_row_cached(Shared& st, const Install& install);

}  // namespace orvn::app
