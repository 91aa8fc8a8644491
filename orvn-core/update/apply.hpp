// Fetching, proving and putting in place a build of the program itself.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <filesystem>
#include <string_view>

#include "manager/error.hpp"
#include "net/client.hpp"
#include "update/build_list.hpp"
#include "update/package_kind.hpp"

namespace orvn {

inline constexpr std::uint64_t kBuildFileLimit = 536'870'912;

// What an applied update starts; the tests give a fake.
class UpdateLauncher {
 public:
  virtual ~UpdateLauncher() = default;
  // The reason when something could not be started.
  using Started = std::expected<void, std::string>;
  // Starts `program` again once this process has ended.
  virtual Started restart(const std::filesystem::path& program) = 0;
  // Hands the file to the system's program for its type.
  virtual Started open_file(const std::filesystem::path& file) = 0;
};

// Saves the build under its list name in `folder` once its SHA-256 and size
// match the list; the full path of the saved file.
Result<std::filesystem::path> download_app_update(HttpClient& client, const ManifestFile& file,
                                                  const std::filesystem::path& folder);

// Nothing when the file's SHA-256 is `expected` (either letter case).
Status verify_update_file(const std::filesystem::path& path, std::string_view expected);

// Puts the update to work by the kind's strategy. One apply runs at a time
// in the process, as two would share the staged copy.
Status apply_app_update(PackageKind kind, const std::filesystem::path& program,
                        const std::filesystem::path& update_file, UpdateLauncher& launcher);

std::filesystem::path old_exe_path(const std::filesystem::path& program);
// Deletes the program file a replacement left behind; reports nothing.
void remove_old_exe(const std::filesystem::path& program);

// The file of a waiting download, only where the program itself puts one:
// `<update folder>/<name>` with a safe name. The record comes from a file
// the user may write, so any other path is neither used nor deleted.
std::optional<std::filesystem::path> pending_file(const Pending& pending,
                                                  const std::filesystem::path& update_folder);

// The "update" folder of the cache folder.
std::filesystem::path update_folder(const std::filesystem::path& cache_dir);

}  // namespace orvn
