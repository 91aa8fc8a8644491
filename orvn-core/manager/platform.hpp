// REAPER build platforms. REAPER names its builds by these keys, and the
// folder rules differ by the family a platform belongs to.
#pragma once

#include <optional>
#include <string_view>

namespace orvn {

enum class Platform {
  Win64,
  WinArm64ec,
  Darwin64,
  DarwinArm64,
  LinuxX86_64,
  LinuxAarch64,
  LinuxArmv7l,
};

enum class PlatformFamily { Windows, Macos, Linux };

std::string_view platform_key(Platform platform);
// Exact comparison: letter case counts.
std::optional<Platform> parse_platform(std::string_view key);
PlatformFamily platform_family(Platform platform);

// The platform this program was built for; detection and the catalog use it.
Platform build_platform();

}  // namespace orvn
