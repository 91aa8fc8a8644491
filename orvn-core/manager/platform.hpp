// REAPER build platforms. REAPER names its builds by these keys, and the
// folder rules differ by the family a platform belongs to.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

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

// Every platform with its key, in declaration order; the JSON form reads and writes these.
inline constexpr std::array<std::pair<Platform, std::string_view>, 7> kPlatformKeys{{
    {Platform::Win64, "win64"},
    {Platform::WinArm64ec, "win-arm64ec"},
    {Platform::Darwin64, "darwin64"},
    {Platform::DarwinArm64, "darwin-arm64"},
    {Platform::LinuxX86_64, "linux-x86-64"},
    {Platform::LinuxAarch64, "linux-aarch64"},
    {Platform::LinuxArmv7l, "linux-armv7l"},
}};

std::string_view platform_key(Platform platform);
// Exact comparison: letter case counts.
std::optional<Platform> parse_platform(std::string_view key);
PlatformFamily platform_family(Platform platform);

// The platform this program was built for; detection and the catalog use it.
Platform build_platform();

}  // namespace orvn
