/*
 * Parses both backup records through their JSON codecs, turning unusable text into an empty index
 * or no manifest instead of an error.
 */
#include "manager/backup_records.hpp"

namespace orvn {

BackupIndex read_backup_index(std::string_view text) {
  return json::from_text<BackupIndex>(text).value_or(BackupIndex{});
}

std::optional<BackupManifest> read_backup_manifest(std::string_view text) {
  // Tested before parsing, so oversized text costs no parse.
  if (text.size() > kMaxBackupManifestBytes) return std::nullopt;
  auto manifest = json::from_text<BackupManifest>(text);
  if (!manifest || manifest->format != 1) return std::nullopt;
  return std::move(*manifest);
}

}  // namespace orvn
