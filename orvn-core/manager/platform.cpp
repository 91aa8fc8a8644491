/*
 * Translates between platforms, their keys and their families. Both key directions search the one
 * table in platform.hpp, so a key added there serves reading and writing alike.
 */
#include "manager/platform.hpp"

#include "manager/build_platform.hpp"

namespace orvn {

namespace {

constexpr std::optional<Platform> find_platform(std::string_view key) {
  for (const auto& [value, text] : kPlatformKeys) {
    if (text == key) return value;
  }
  return std::nullopt;
}

}  // namespace

std::string_view platform_key(Platform platform) {
  for (const auto& [value, key] : kPlatformKeys) {
    if (value == platform) return key;
  }
  return {};
}

std::optional<Platform> parse_platform(std::string_view key) { return find_platform(key); }

PlatformFamily platform_family(Platform platform) {
  switch (platform) {
    case Platform::Win64:
    case Platform::WinArm64ec: return PlatformFamily::Windows;
    case Platform::Darwin64:
    case Platform::DarwinArm64: return PlatformFamily::Macos;
    case Platform::LinuxX86_64:
    case Platform::LinuxAarch64:
    case Platform::LinuxArmv7l: return PlatformFamily::Linux;
  }
  // Reached only by a value that is none of the enumerators.
  return PlatformFamily::Linux;
}

Platform build_platform() {
  // The lookup runs while compiling, so a build key missing from the table stops the build and the
  // dereference below has a value.
  static constexpr std::optional<Platform> kBuild = find_platform(kBuildPlatformKey);
  static_assert(kBuild.has_value(), "the build platform key is not a REAPER platform");
  return *kBuild;
}

}  // namespace orvn
