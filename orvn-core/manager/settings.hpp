// The user's preferences of the whole program, kept in settings.json in the
// data folder. Nothing caches them: every reader loads the file anew.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "manager/error.hpp"

namespace orvn {

struct Settings {
  // "pre" lets pre-releases count as a component's newest version; any other text means stable.
  std::string channel = "stable";
  bool checkOnStart = true;
  bool offline = false;
  // Empty: the proxy that the environment names, if any. May carry a user
  // name and password, so the file is readable by its owner only.
  std::string proxy;
  bool tooltips = true;
  std::uint32_t keepBackups = 10;
  std::string defaultPortableDir;
  // "system", "reduced" or "full".
  std::string reducedMotion = "system";
  // "off", "notify" or "auto".
  std::string updateMode = "notify";
  // Empty: the folder "backups" in the data folder.
  std::string backupDir;

  bool operator==(const Settings&) const = default;
};

Settings default_settings();

// Never fails: a missing, unreadable or damaged file gives the defaults.
Settings load_settings(const std::filesystem::path& data_dir);
// Writes the whole record (mode 0600); a damaged file it replaces is kept
// aside, and a file that cannot be read is an Io error and stays as it is.
Status save_settings(const std::filesystem::path& data_dir, const Settings& settings);

// Reads the record from JSON text, as the settings argument of a command.
// The reader's message never shows proxy credentials.
json::Read<Settings> settings_from_json(std::string_view text);

// The folder that backups go to for a backupDir setting: the setting
// without white space at its ends, or "backups" in the data folder when
// nothing is left. Touches nothing on disk.
std::filesystem::path backups_dir(std::string_view backup_dir_setting,
                                  const std::filesystem::path& data_dir);

}  // namespace orvn

namespace orvn::json {

template <>
struct Codec<Settings> : StructCodec<Settings, Codec<Settings>> {
  static constexpr std::string_view expected = "struct Settings";
  static constexpr auto fields = std::tuple{
      defaulted("channel", &Settings::channel),
      defaulted("checkOnStart", &Settings::checkOnStart),
      defaulted("offline", &Settings::offline),
      defaulted("proxy", &Settings::proxy),
      defaulted("tooltips", &Settings::tooltips),
      defaulted("keepBackups", &Settings::keepBackups),
      defaulted("defaultPortableDir", &Settings::defaultPortableDir),
      defaulted("reducedMotion", &Settings::reducedMotion),
      defaulted("updateMode", &Settings::updateMode),
      defaulted("backupDir", &Settings::backupDir),
  };
};

}  // namespace orvn::json
