// What a start of the program finishes of an earlier self-update.
#pragma once

#include <filesystem>
#include <string_view>

#include "update/apply.hpp"
#include "update/package_kind.hpp"

namespace orvn {

// Removes the program file an earlier replacement set aside, then takes up
// a waiting download: installs it when it is newer than `running_version`,
// the user chose the update mode "auto", the kind may be updated without
// asking and the file still has its SHA-256; otherwise discards it. The
// record is cleared either way. True when an update was applied and the
// program is to end. Nothing is reported.
bool finish_pending_update(const DetectedKind& detected, std::string_view running_version,
                           const std::filesystem::path& data_dir,
                           const std::filesystem::path& cache_dir, UpdateLauncher& launcher);

}  // namespace orvn
