// The one entry point of every command call: recognises the command names
// of its table (dispatch.cpp), runs the short commands at once on the calling (main) thread and
// the others as tasks of the runtime, and says whether the name was one.
#pragma once

#include <string_view>

#include "bridge.hpp"
#include "runtime.hpp"
#include "shared.hpp"

namespace orvn::app {

// What the commands are handed besides their request. All three must outlive
// every task the dispatcher starts (Runtime::wait_idle).
struct CommandEnv {
  Shared& st;
  AppHandle& app;
  Runtime& runtime;
};

enum class Mode { Sync, Async };

// A synchronous command's handler answers before it returns; an
// asynchronous one is the body of its task and answers when it ends.
using Handler = void (*)(Request& request, const CommandEnv& env);

struct Command {
  std::string_view name;
  Mode mode;
  Handler handler;
};

// The command of that name, compared byte for byte; nothing for any other
// name. Allocates nothing.
const Command* find_command(std::string_view name);

// Handled: true, and the request is answered (a synchronous command before
// this returns). Not a command name: false, and the request is released
// unanswered for the caller to answer with not_found_text.
bool dispatch_command(Request request, const CommandEnv& env);

}  // namespace orvn::app
