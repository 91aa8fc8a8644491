// get_settings and set_settings. Nothing is cached: a saved value takes
// effect at the next read of settings.json.
#include <filesystem>
#include <system_error>

#include "arg_records.hpp"
#include "args.hpp"
#include "commands/commands.hpp"
#include "manager/folders.hpp"
#include "manager/paths.hpp"
#include "manager/settings.hpp"
#include "net/proxy.hpp"
#include "records.hpp"
#include "text/unicode.hpp"

namespace orvn::app::commands {

namespace {

namespace fs = std::filesystem;

// An empty setting stands for the default folder. A folder that does not
// exist yet is accepted and not created here.
std::expected<void, ApiError> check_backup_dir(std::string_view setting) {
  const std::string_view dir = trim_unicode_white_space(setting);
  if (dir.empty()) return {};
  const fs::path path(dir);
  if (auto clean = check_no_nul(path); !clean) return std::unexpected(to_api_error(clean.error()));
  if (!path.is_absolute()) {
    return std::unexpected(
        ApiError{ApiCode::Unsupported, "the backup folder must be an absolute path"});
  }
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (fs::exists(status) && !fs::is_directory(status)) {
    return std::unexpected(ApiError{ApiCode::Unsupported, "the backup folder is a file"});
  }
  return {};
}

}  // namespace

void get_settings(Request& r, const CommandEnv&) {
  r.answer(ok_record(load_settings(manager_data_dir())));
}

void set_settings(Request& r, const CommandEnv&) {
  auto args = read_args(r, required<Settings>("settings"));
  if (!args) return;
  const auto& [settings] = *args;
  if (auto proxy = validate_proxy_setting(settings.proxy); !proxy) {
    return r.answer(to_api_error(proxy.error()));
  }
  if (auto dir = check_backup_dir(settings.backupDir); !dir) return r.answer(dir.error());
  const fs::path data_dir = manager_data_dir();
  if (auto saved = save_settings(data_dir, settings); !saved) {
    return r.answer(to_api_error(saved.error()));
  }
  r.answer(ok_record(load_settings(data_dir)));
}

}  // namespace orvn::app::commands
