// The REAPER platform key of the machine this program was built for. The
// catalog, detection and the command layer all ask here, so the choice is
// made once.
#pragma once

#include <string_view>

namespace orvn {

#if defined(__linux__) && defined(__x86_64__)
inline constexpr std::string_view kBuildPlatformKey = "linux-x86-64";
#elif defined(__linux__) && defined(__aarch64__)
inline constexpr std::string_view kBuildPlatformKey = "linux-aarch64";
#elif defined(__linux__) && defined(__arm__)
inline constexpr std::string_view kBuildPlatformKey = "linux-armv7l";
#else
#error "unsupported build platform"
#endif

inline constexpr std::string_view kProgramVersion = ORVN_VERSION;

// The running build's version, as the update check and the application
// information compare and show it. A function of its own file rather than
// the constant, so that a test tool can be linked as a later build.
std::string_view program_version();

}  // namespace orvn
