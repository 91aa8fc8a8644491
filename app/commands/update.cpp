// The program's own update: the check, which in the mode "auto" downloads a
// newer build ahead of time for the next start, and the install.
#include <chrono>
#include <thread>

#include "args.hpp"
#include "commands/commands.hpp"
#include "manager/build_platform.hpp"
#include "manager/folders.hpp"
#include "manager/settings.hpp"
#include "records.hpp"
#include "update/apply.hpp"
#include "update/launcher.hpp"

namespace orvn::app::commands {

namespace fs = std::filesystem;

namespace {

constexpr auto kExitDelay = std::chrono::milliseconds(600);

// The settings of this call, or the refusal before anything is read or
// fetched: a build that never updates itself says so whatever the mode, and
// offline mode refuses the rest.
std::optional<Settings> online_settings(Request& r, const CommandEnv& env) {
  if (auto present = require_update_key(env.st.update_source()); !present) {
    r.answer(to_api_error(present.error()));
    return std::nullopt;
  }
  Settings settings = load_settings(manager_data_dir());
  if (!settings.offline) return settings;
  r.answer(offline_refusal());
  return std::nullopt;
}

AgentClient update_client(const CommandEnv& env, HttpAgent agent) {
  return AgentClient(with_test_options(agent, env.st.http_test()));
}

// The waiting download of the list's newest build, when it is still whole:
// its record names that version and that file, and the file has the
// digest the list gives now (the record's own digest proves nothing).
std::optional<fs::path> reusable_download(const UpdateState& state, const AppUpdate& update,
                                          const fs::path& folder) {
  if (!state.pending || !update.file) return std::nullopt;
  const Pending& p = *state.pending;
  if (p.version != update.latest || p.name != update.file->name) return std::nullopt;
  auto file = pending_file(p, folder);
  if (!file || !verify_update_file(*file, update.file->sha256)) return std::nullopt;
  return file;
}

Pending pending_record(const AppUpdate& update, const fs::path& file) {
  return {update.latest, update.file->name, file.string(), update.file->sha256};
}

Result<AppUpdate> check_task(const CommandEnv& env, const Settings& settings) {
  const DetectedKind detected = detect_package_kind();
  AgentClient client = update_client(env, api_agent(settings.proxy, env.st.approved_hosts()));
  auto update = check_app_update(client, env.st.update_source(), program_version(), detected.kind);
  if (!update) return update;
  const fs::path data = manager_data_dir();
  const fs::path folder = update_folder(app_cache_dir());
  const std::uint64_t checked = unix_seconds_now();
  // The download runs outside the store's locks, which wait for no network.
  std::optional<Pending> downloaded;
  if (update->available) {
    if (reusable_download(read_update_state(data), *update, folder)) {
      update->pending = true;
    } else if (settings.updateMode == "auto" && update->strategy != UpdateStrategy::OpenFile) {
      auto file = download_app_update(client, *update->file, folder);
      if (!file) return fail(std::move(file.error()));
      downloaded = pending_record(*update, *file);
      update->pending = true;
    }
  }
  auto written = change_update_state(data, [&](UpdateState& state) {
    state.lastCheck = checked;
    if (downloaded) {
      state.pending = std::move(downloaded);
    } else if (!update->available && state.pending) {
      if (auto file = pending_file(*state.pending, folder)) {
        std::error_code ec;
        fs::remove(*file, ec);
      }
      state.pending.reset();
    }
  });
  if (!written) return fail(std::move(written.error()));
  return update;
}

Result<UpdateStrategy> install_task(const CommandEnv& env, const Settings& settings) {
  const DetectedKind detected = detect_package_kind();
  AgentClient client =
      update_client(env, download_agent(settings.proxy, env.st.approved_hosts()));
  auto update = check_app_update(client, env.st.update_source(), program_version(), detected.kind);
  if (!update) return fail(std::move(update.error()));
  if (!update->file) return fail(CoreError::other("already up to date"));
  const fs::path data = manager_data_dir();
  const fs::path folder = update_folder(app_cache_dir());
  std::optional<fs::path> file = reusable_download(read_update_state(data), *update, folder);
  if (!file) {
    auto downloaded = download_app_update(client, *update->file, folder);
    if (!downloaded) return fail(std::move(downloaded.error()));
    file = std::move(*downloaded);
  }
  SystemLauncher launcher(own_arguments());
  if (auto applied = apply_app_update(detected.kind, detected.program, *file, launcher); !applied) {
    return fail(std::move(applied.error()));
  }
  // The update is under way whatever happens to this record: a stale one is
  // only discarded at the next start.
  (void)change_update_state(data, [](UpdateState& state) { state.pending.reset(); });
  return update->strategy;
}

}  // namespace

void app_update_check(Request& r, const CommandEnv& env) {
  if (!read_args(r)) return;
  auto settings = online_settings(r, env);
  if (!settings) return;
  auto update = check_task(env, *settings);
  r.answer(update ? Answer(ok_record(*update)) : Answer(to_api_error(update.error())));
}

void app_update_install(Request& r, const CommandEnv& env) {
  if (!read_args(r)) return;
  auto settings = online_settings(r, env);
  if (!settings) return;
  auto strategy = install_task(env, *settings);
  if (!strategy) return r.answer(to_api_error(strategy.error()));
  const bool restart = *strategy != UpdateStrategy::OpenFile;
  if (restart) {
    AppHandle& app = env.app;
    env.runtime.spawn([&app] {
      std::this_thread::sleep_for(kExitDelay);
      app.request_exit(0);
    });
  }
  r.answer(Ok{restart ? R"({"restart":true})" : R"({"restart":false})"});
}

}  // namespace orvn::app::commands
