// The shell's own commands: each checks what the pages asked for, then hands
// it to the front end's services.
#include "args.hpp"
#include "commands/commands.hpp"
#include "records.hpp"
#include "shell_services.hpp"

namespace orvn::app::commands {

namespace {

Answer service_answer(const ServiceResult& done) {
  return done ? Answer(ok_null()) : Answer(display_error_to_api_error(done.error()));
}

}  // namespace

// The guard reads two stores and resolves paths, so it runs here, on the
// command's own task thread, and never on the main thread.
void open_path(Request& r, const CommandEnv& env) {
  auto args = read_args(r, required<std::string>("path"));
  if (!args) return;
  const auto managed = managed_folders();
  if (!managed) return r.answer(managed.error());
  auto folder = open_managed_folder(std::get<0>(*args), *managed);
  r.answer(folder ? service_answer(env.app.reveal_folder(*folder)) : Answer(folder.error()));
}

void pick_folder(Request& r, const CommandEnv& env) {
  auto args = read_args(r, required<std::string>("title"));
  if (!args) return;
  auto picked = pick_folder_within(env.app, std::get<0>(*args), kFolderDialogWait);
  answer_result(r, picked);
}

void open_url(Request& r, const CommandEnv& env) {
  auto args = read_args(r, required<std::string>("url"));
  if (!args) return;
  auto link = https_link_to_open(std::get<0>(*args));
  r.answer(link ? service_answer(env.app.open_url(*link)) : Answer(link.error()));
}

}  // namespace orvn::app::commands
