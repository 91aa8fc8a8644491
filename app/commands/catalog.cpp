// The catalog's views: one installation's overview, the catalog's rows for
// a new installation, the source states after a refresh, and the package
// browser's pages. All pass the catalog gate; settings are read afresh at
// every call.
#include "args.hpp"
#include "catalog/browse.hpp"
#include "catalog_gate.hpp"
#include "commands/commands.hpp"
#include "install_views.hpp"
#include "manager/folders.hpp"
#include "manager/profiles.hpp"
#include "records.hpp"

namespace orvn::app::commands {

namespace {

// Stands for no real installation: its resource folder is never created, so
// nothing counts as installed and no pins apply.
Install catalog_install() {
  return Install{.id = "catalog",
                 .label = "catalog",
                 .kind = InstallKind::Portable,
                 .platform = build_platform(),
                 .program_dir = std::nullopt,
                 .resource_dir = app_cache_dir() / "empty-resource"};
}

}  // namespace

void overview(Request& r, const CommandEnv& env) {
  auto args = read_args(r, required<std::string>("installId"));
  if (!args) return;
  auto install = find_install(std::get<0>(*args));
  if (!install) return r.answer(install.error());
  auto installed = read_installed_meanwhile(*install);
  // Kept past the answer: freeing what was read of the installation takes
  // about a millisecond the answer need not wait for.
  InstalledContext context;
  answer_result(r, catalog_gate(env.st, {}, [&](const Catalog& catalog) {
                  context = installed.get();
                  return install_view(catalog, *install, context);
                }));
}

void catalog(Request& r, const CommandEnv& env) {
  if (!read_args(r)) return;
  const Install install = catalog_install();
  answer_result(r, catalog_gate(env.st, {}, [&](const Catalog& catalog) {
                  Overview view = build_overview(catalog, install, {}, prerelease_channel());
                  std::vector<ComponentRow> rows;
                  rows.reserve(view.components.size() + 1);
                  rows.push_back(std::move(view.reaper));
                  std::ranges::move(view.components, std::back_inserter(rows));
                  return rows;
                }));
}

void refresh_sources(Request& r, const CommandEnv& env) {
  auto args = read_args(r, required<bool>("force"));
  if (!args) return;
  const bool force = std::get<0>(*args);
  auto sources = catalog_gate(env.st, {.force = force, .from_network = !force},
                              [](const Catalog& catalog) { return catalog.sources; });
  if (!sources) return r.answer(sources.error());
  Ok answer = ok_record(*sources);
  try {
    env.app.emit("sources_updated", answer.json);
  } catch (...) {
    // The pages still get the list as the answer.
  }
  r.answer(std::move(answer));
}

void browse_packages(Request& r, const CommandEnv& env) {
  auto args = read_args(r, required<std::string>("installId"), required<BrowseQuery>("query"));
  if (!args) return;
  const auto& [install_id, query] = *args;
  auto install = find_install(install_id);
  if (!install) return r.answer(install.error());
  const auto pins = pins_of_install(manager_data_dir(), install->id);
  const bool prerelease = prerelease_channel();
  answer_result(r, catalog_gate(env.st, {}, [&](const Catalog& catalog) {
                  return browse_catalog(catalog, *install, pins, prerelease, query);
                }));
}

}  // namespace orvn::app::commands
