// The installation commands: the program's list of REAPER installations and
// starting REAPER. Rows carry the catalog's figures only when a snapshot
// exists; none of these builds one but relocate_install. The installations'
// ReaPack remotes belong to the repository list, so a change of the list of
// installations can make the catalog stale.
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "args.hpp"
#include "catalog_gate.hpp"
#include "commands/commands.hpp"
#include "detect.hpp"
#include "detect_installs.hpp"
#include "install_views.hpp"
#include "manager/folders.hpp"
#include "manager/installs_store.hpp"
#include "platform/launch.hpp"
#include "records.hpp"

namespace orvn::app::commands {

namespace {

namespace fs = std::filesystem;

// Shared ending of add and rename. A store error becomes the answer as it is; otherwise the row is
// built from the record as stored, not from what the pages sent.
void answer_row(Request& r, Shared& st, const Result<Install>& stored) {
  if (!stored) return r.answer(to_api_error(stored.error()));
  r.answer(ok_record(install_row_cached(st, *stored)));
}

// The stored id and label, with what detection found in the new folder.
Install relocated(const Install& stored, Install found) {
  // Pins and backups are looked up by installation id, so keeping the stored id lets them follow
  // the installation to its new folder. Everything but id and label, such as kind, platform and
  // both folders, is taken from the detection.
  found.id = stored.id;
  found.label = stored.label;
  return found;
}

// A macOS application is a folder, so the test is for a directory and the shell opens it, where
// the other platforms spawn an executable. With the error code, a path that cannot be examined
// counts as not found instead of throwing.
std::expected<void, ApiError> open_bundle(const fs::path& program_dir, AppHandle& app) {
  const fs::path bundle = program_dir / "REAPER.app";
  std::error_code ec;
  if (!fs::is_directory(bundle, ec)) return std::unexpected(not_found_error("REAPER.app"));
  auto opened = app.open_path(bundle.string());
  if (!opened) return std::unexpected(display_error_to_api_error(opened.error()));
  return {};
}

std::expected<void, ApiError> start_reaper(const fs::path& program_dir, Platform platform) {
  const fs::path program = reaper_executable_path(program_dir, platform);
  std::error_code ec;
  // A folder with the executable's name is refused as well as a missing file, before any process
  // is started.
  if (!fs::is_regular_file(program, ec)) {
    return std::unexpected(not_found_error("reaper executable"));
  }
  // The fixes are applied to this set of variables, so they must come before the spawn that hands
  // it to REAPER.
  ChildEnvironment env = inherited_environment();
  apply_appimage_env_fixes(env);
  auto started = spawn_detached(program, program_dir, env);
  if (!started) {
    return std::unexpected(display_error_to_api_error(
        fmt::format("could not start REAPER: {}", os_error_text(started.error()))));
  }
  return {};
}

}  // namespace

void list_installs(Request& r, const CommandEnv& env) {
  if (!read_args(r)) return;
  // Taken once, so all rows show figures of the same catalog even if another one is published
  // while the list is being built.
  const Snapshot snapshot = current_snapshot(env.st);
  auto rows = run_guarded([&]() -> Result<std::vector<InstallRow>> {
    auto installs = load_installs_with_scan(manager_data_dir());
    if (!installs) return fail(std::move(installs.error()));
    std::vector<InstallRow> out;
    for (const Install& install : *installs) {
      // Without a snapshot the row is made with a count of 0 rather than waiting for a catalog.
      out.push_back(snapshot ? install_view(*snapshot, install).install : install_row(install, 0));
    }
    return out;
  });
  answer_result(r, rows);
}

void add_install(Request& r, const CommandEnv& env) {
  auto args = read_args(r, required<std::string>("dir"), optional<std::string>("label"));
  if (!args) return;
  const auto& [dir, label] = *args;
  // The wrapper has returned before answer_row starts, so the row is built after any invalidation
  // the new installation caused.
  answer_row(r, env.st, invalidating_on_repo_change(env.st, [&] {
               return add_install_at_a_folder(manager_data_dir(), dir, label);
             }));
}

void rename_install(Request& r, const CommandEnv& env) {
  auto args = read_args(r, required<std::string>("id"), required<std::string>("label"));
  if (!args) return;
  const auto& [id, label] = *args;
  // Needs no repository check around it: a new label leaves the folders, and so the ReaPack
  // remotes, as they were.
  answer_row(r, env.st, rename_install_record(manager_data_dir(), id, label));
}

void remove_install(Request& r, const CommandEnv& env) {
  auto args = read_args(r, required<std::string>("id"));
  if (!args) return;
  auto removed = invalidating_on_repo_change(
      env.st, [&] { return remove_install_record(manager_data_dir(), std::get<0>(*args)); });
  r.answer(removed ? Answer(ok_null()) : Answer(to_api_error(removed.error())));
}

void relocate_install(Request& r, const CommandEnv& env) {
  auto args = read_args(r, required<std::string>("id"), required<std::string>("dir"));
  if (!args) return;
  const auto& [id, dir] = *args;
  auto stored = find_install(id);
  if (!stored) return r.answer(stored.error());
  // Detection comes before any write, so a folder without REAPER leaves the stored record
  // untouched.
  auto found = detect_install_at_folder(dir);
  if (!found) {
    return r.answer(ApiError{ApiCode::NotFound, fmt::format("no REAPER installation found in {}", dir)});
  }
  const Install record = relocated(*stored, std::move(*found));
  auto saved = invalidating_on_repo_change(
      env.st, [&] { return upsert_install_record(manager_data_dir(), record); });
  if (!saved) return r.answer(to_api_error(saved.error()));
  // Runs after the save, so the catalog it passes on already reflects remotes that came or went
  // with the folder. If the gate fails, its error is the answer although the new folder is stored.
  auto row = catalog_gate(env.st, {},
                          [&](const Catalog& catalog) { return install_view(catalog, record).install; });
  answer_result(r, row);
}

void launch_reaper(Request& r, const CommandEnv& env) {
  auto args = read_args(r, required<std::string>("installId"));
  if (!args) return;
  auto launched = run_task([&]() -> std::expected<void, ApiError> {
    auto install = find_install(std::get<0>(*args));
    if (!install) return std::unexpected(std::move(install.error()));
    // Both branches below dereference the program folder, which a record may lack.
    if (!install->program_dir) return std::unexpected(not_found_error("program folder"));
    if (platform_family(install->platform) == PlatformFamily::Macos) {
      return open_bundle(*install->program_dir, env.app);
    }
    return start_reaper(*install->program_dir, install->platform);
  });
  r.answer(launched ? Answer(ok_null()) : Answer(launched.error()));
}

}  // namespace orvn::app::commands
