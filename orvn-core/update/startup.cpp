/*
 * Finishes or drops an update that an earlier run downloaded. The decision is made from the stored
 * record and the file, the record is then cleared, and only after that is the update applied.
 */
#include "update/startup.hpp"

#include "manager/settings.hpp"
#include "manager/version.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

// The tests stop at the first failure, so the file is checked against its hash last and
// dereferenced only when present. An equal version does not qualify.
bool qualifies(const Pending& pending, const std::optional<fs::path>& file,
               std::string_view running_version, PackageKind kind, const fs::path& data_dir) {
  return parse_version(pending.version) > parse_version(running_version) &&
         load_settings(data_dir).updateMode == "auto" && package_kind_installs_at_start(kind) &&
         file && verify_update_file(*file, pending.sha256).has_value();
}

void discard(const std::optional<fs::path>& file) {
  std::error_code ec;
  if (file) fs::remove(*file, ec);
}

}  // namespace

bool finish_pending_update(const DetectedKind& detected, std::string_view running_version,
                           const fs::path& data_dir, const fs::path& cache_dir,
                           UpdateLauncher& launcher) {
  remove_old_exe(detected.program);
  UpdateState state = read_update_state(data_dir);
  if (!state.pending) return false;
  const Pending pending = std::move(*state.pending);
  const std::optional<fs::path> file = pending_file(pending, update_folder(cache_dir));
  const bool install = qualifies(pending, file, running_version, detected.kind, data_dir);
  // Not written: the record stays and the next start meets it again.
  (void)change_update_state(data_dir, [](UpdateState& stored) { stored.pending.reset(); });
  // With the record already cleared, a failed install is not repeated at the next start; its
  // download is removed below.
  if (install && apply_app_update(detected.kind, detected.program, *file, launcher)) return true;
  discard(file);
  return false;
}

}  // namespace orvn
