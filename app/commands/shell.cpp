// The shell's own commands: the dispatcher reads their arguments and hands
// them to the front end's services.
#include "args.hpp"
#include "commands/commands.hpp"
#include "records.hpp"

namespace orvn::app::commands {

void open_path(Request& r, const CommandEnv& env) {
  auto args = read_args(r, required<std::string>("path"));
  if (!args) return;
  auto opened = env.app.open_path(std::get<0>(*args));
  r.answer(opened ? Answer(ok_null()) : Answer(opened.error()));
}

void pick_folder(Request& r, const CommandEnv& env) {
  auto args = read_args(r, required<std::string>("title"));
  if (!args) return;
  auto picked = env.app.pick_folder(std::get<0>(*args));
  r.answer(picked ? Answer(ok_record(*picked)) : Answer(picked.error()));
}

void open_url(Request& r, const CommandEnv& env) {
  auto args = read_args(r, required<std::string>("url"));
  if (!args) return;
  auto opened = env.app.open_url(std::get<0>(*args));
  r.answer(opened ? Answer(ok_null()) : Answer(opened.error()));
}

}  // namespace orvn::app::commands
