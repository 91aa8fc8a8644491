/*
 * Finds the handler for a command by its name and runs it. The command table is sorted by name
 * length at compile time, so a lookup compares only names of the requested length. Sync handlers
 * finish on the thread that calls dispatch_command, while Async ones are handed to the runtime as
 * tasks. Both go through run_handler, which turns an escaping failure into the call's answer.
 */
#include "dispatch.hpp"

#include <algorithm>
#include <array>

#include "commands/commands.hpp"
#include "guarded.hpp"

namespace orvn::app {

namespace {

using enum Mode;
namespace c = commands;

constexpr std::array<Command, 43> COMMANDS = {{
    {"add_install", Async, c::add_install},
    {"rename_install", Async, c::rename_install},
    {"remove_install", Sync, c::remove_install},
    {"relocate_install", Async, c::relocate_install},
    {"list_installs", Async, c::list_installs},
    {"launch_reaper", Async, c::launch_reaper},
    {"overview", Async, c::overview},
    {"catalog", Async, c::catalog},
    {"refresh_sources", Async, c::refresh_sources},
    {"browse_packages", Async, c::browse_packages},
    {"list_repos", Async, c::list_repos},
    {"add_repo", Async, c::add_repo},
    {"set_repo_enabled", Async, c::set_repo_enabled},
    {"remove_repo", Async, c::remove_repo},
    {"reapack_repo_ids", Sync, c::reapack_repo_ids},
    {"plan_repo_to_reapack", Sync, c::plan_repo_to_reapack},
    {"get_settings", Sync, c::get_settings},
    {"set_settings", Sync, c::set_settings},
    {"list_profiles", Sync, c::list_profiles},
    {"save_profile", Sync, c::save_profile},
    {"delete_profile", Sync, c::delete_profile},
    {"list_notes", Sync, c::list_notes},
    {"set_note", Sync, c::set_note},
    {"set_pinned", Sync, c::set_pinned},
    {"plan_action", Async, c::plan_action},
    {"plan_update_all", Async, c::plan_update_all},
    {"plan_profile", Async, c::plan_profile},
    {"new_install_plan", Async, c::new_install_plan},
    {"approve_plan_hosts", Sync, c::approve_plan_hosts},
    {"apply_plan", Async, c::apply_plan},
    {"cancel_apply", Sync, c::cancel_apply},
    {"list_journals", Sync, c::list_journals},
    {"undo_journal", Async, c::undo_journal},
    {"list_backups", Async, c::list_backups},
    {"create_backup", Async, c::create_backup},
    {"restore_backup", Async, c::restore_backup},
    {"delete_backup", Async, c::delete_backup},
    {"app_info", Sync, c::app_info},
    {"open_path", Async, c::open_path},
    {"pick_folder", Async, c::pick_folder},
    {"open_url", Sync, c::open_url},
    {"app_update_check", Async, c::app_update_check},
    {"app_update_install", Async, c::app_update_install},
}};

constexpr std::size_t kLongestName = 20;

// The order within one length does not matter, since find_command compares the whole name.
constexpr std::array<Command, COMMANDS.size()> BY_LENGTH = [] {
  auto sorted = COMMANDS;
  std::ranges::sort(sorted, {}, [](const Command& c) { return c.name.size(); });
  return sorted;
}();

// GROUP_START[n] is the first entry of BY_LENGTH whose name has n bytes or more.
constexpr std::array<std::size_t, kLongestName + 2> GROUP_START = [] {
  // The extra slot lets find_command read GROUP_START[n + 1] as the end of group n even for the
  // longest name. With one name of 7 bytes and five of 8, slots 7, 8 and 9 hold 0, 1 and 6; slot
  // 21 holds 43, the table's end.
  std::array<std::size_t, kLongestName + 2> start{};
  for (std::size_t n = 0; n < start.size(); ++n) {
    start[n] = static_cast<std::size_t>(
        std::ranges::find_if(BY_LENGTH, [n](const Command& c) { return c.name.size() >= n; }) -
        BY_LENGTH.begin());
  }
  return start;
}();

// Stops the build when a longer name is added without raising kLongestName, because find_command
// would turn that name away.
static_assert(BY_LENGTH.front().name.size() == 7 && BY_LENGTH.back().name.size() == kLongestName);
// A Sync handler blocks the caller until it returns, so changing a mode means changing this count
// too.
static_assert(std::ranges::count(COMMANDS, Sync, &Command::mode) == 16);

// A failure that escapes a handler still answers its call and never
// unwinds into the front end's event loop.
void run_handler(Handler handler, Request& request, const CommandEnv& env) noexcept {
  auto done = run_task([&] { handler(request, env); });
  if (!done) request.answer(std::move(done.error()));
}

}  // namespace

const Command* find_command(std::string_view name) {
  // Keeps both index reads below inside GROUP_START. An empty name passes and finds an empty
  // group.
  if (name.size() > kLongestName) return nullptr;
  for (std::size_t i = GROUP_START[name.size()]; i < GROUP_START[name.size() + 1]; ++i) {
    if (BY_LENGTH[i].name == name) return &BY_LENGTH[i];
  }
  return nullptr;
}

bool dispatch_command(Request request, const CommandEnv& env) {
  const Command* command = find_command(request.command());
  if (!command) {
    request.release();
    return false;
  }
  if (command->mode == Sync) {
    run_handler(command->handler, request, env);
    return true;
  }
  // The task can outlive this call, so it owns its copy of env and takes the request over. The
  // true returned below means started, not finished.
  env.runtime.spawn([handler = command->handler, env, request = std::move(request)]() mutable {
    run_handler(handler, request, env);
  });
  return true;
}

}  // namespace orvn::app
