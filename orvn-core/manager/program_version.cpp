// Alone in its file: a test tool that links its own definition first leaves
// this one out of the link.
#include "manager/build_platform.hpp"

std::string_view orvn::program_version() { return kProgramVersion; }
