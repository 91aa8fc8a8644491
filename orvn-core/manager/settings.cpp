#include "manager/settings.hpp"

#include <algorithm>

#include "manager/store.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace {

// The proxy may hold a password: only the owner may read the file.
constexpr mode_t kOwnerOnly = 0600;

const JsonStore<Settings> kSettingsStore{"settings.json", &parse_record<Settings>,
                                         &encode_pretty<Settings>, kOwnerOnly};

// A reader's message quotes a wrongly typed text as it was sent; any
// "scheme://user:password@" in it shows as "scheme://***@". The user
// information runs to the last "@" before white space or a quote, so a
// password holding "/" stays hidden too.
std::string hide_url_credentials(std::string_view text) {
  constexpr std::string_view kUrlEnd = " \t\r\n\"'<>`";
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t scheme_end = text.find("://", pos);
    if (scheme_end == text.npos) break;
    const std::size_t start = scheme_end + 3;
    const std::size_t end = std::min(text.find_first_of(kUrlEnd, start), text.size());
    const std::string_view authority = text.substr(start, end - start);
    const std::size_t at = authority.rfind('@');
    out += text.substr(pos, start - pos);
    if (at == authority.npos) {
      out += authority;
    } else {
      out += "***";
      out += authority.substr(at);
    }
    pos = end;
  }
  out += text.substr(pos);
  return out;
}

}  // namespace

Settings default_settings() { return Settings{}; }

Settings load_settings(const std::filesystem::path& data_dir) {
  return kSettingsStore.load(data_dir).value_or(default_settings());
}

Status save_settings(const std::filesystem::path& data_dir, const Settings& settings) {
  return kSettingsStore.save(data_dir, settings);
}

json::Read<Settings> settings_from_json(std::string_view text) {
  auto settings = json::from_text<Settings>(text);
  if (!settings) return std::unexpected(hide_url_credentials(settings.error()));
  return settings;
}

std::filesystem::path backups_dir(std::string_view backup_dir_setting,
                                  const std::filesystem::path& data_dir) {
  const std::string_view trimmed = trim_unicode_white_space(backup_dir_setting);
  if (trimmed.empty()) return data_dir / "backups";
  return std::filesystem::path(trimmed);
}

}  // namespace orvn
