// The record of one REAPER installation and the content of installs.json,
// with their JSON forms. (ComponentKind lives with the catalog entries.)
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "manager/error.hpp"
#include "manager/path_json.hpp"
#include "manager/platform.hpp"

namespace orvn {

enum class InstallKind { Standard, Portable };

struct Install {
  // "standard", or "p-" and 12 hexadecimal digits derived from the folder.
  std::string id;
  std::string label;
  InstallKind kind{};
  Platform platform{};
  // Absent when the program folder is not known.
  std::optional<std::filesystem::path> program_dir;
  std::filesystem::path resource_dir;

  bool operator==(const Install&) const = default;
};

struct InstallsFile {
  // True once the search for the standard installation ran for this file.
  bool detected = false;
  std::vector<Install> installs;

  bool operator==(const InstallsFile&) const = default;
};

std::string_view install_kind_text(InstallKind kind);
std::optional<InstallKind> parse_install_kind(std::string_view text);

// The pretty JSON text of installs.json. Fails with "path contains invalid
// UTF-8 characters" rather than store a path that names another folder.
Result<std::string> installs_file_to_json(const InstallsFile& file);
json::Read<InstallsFile> installs_file_from_json(std::string_view text);

}  // namespace orvn

namespace orvn::json {

template <>
struct EnumNames<InstallKind> {
  static constexpr std::array names{std::pair{InstallKind::Standard, std::string_view("standard")},
                                    std::pair{InstallKind::Portable, std::string_view("portable")}};
};

template <>
struct EnumNames<Platform> {
  static constexpr const auto& names = kPlatformKeys;
};

template <>
struct Codec<Install> : StructCodec<Install, Codec<Install>> {
  static constexpr std::string_view expected = "struct Install";
  static constexpr auto fields =
      std::tuple{field("id", &Install::id),
                 field("label", &Install::label),
                 field("kind", &Install::kind),
                 field("platform", &Install::platform),
                 field("program_dir", &Install::program_dir),
                 field("resource_dir", &Install::resource_dir)};
};

template <>
struct Codec<InstallsFile> : StructCodec<InstallsFile, Codec<InstallsFile>> {
  static constexpr std::string_view expected = "struct InstallsFile";
  static constexpr auto fields = std::tuple{defaulted("detected", &InstallsFile::detected),
                                            defaulted("installs", &InstallsFile::installs)};
};

}  // namespace orvn::json
