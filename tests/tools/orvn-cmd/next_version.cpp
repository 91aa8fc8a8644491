// Linked into orvn-cmd-next ahead of the core, so that this driver runs as
// the build after the current one: the build an update installs.
#include "manager/build_platform.hpp"

std::string_view orvn::program_version() { return "1.4.5"; }
