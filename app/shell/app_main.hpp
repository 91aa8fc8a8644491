// The program's start: prepares what every command relies on, builds the
// application context and runs the window's event loop. Never returns; the
// process ends with the loop's exit code, or with 101 when it cannot start.
#pragma once

namespace orvn::shell {

[[noreturn]] void app_main(int argc, char** argv);

}  // namespace orvn::shell
