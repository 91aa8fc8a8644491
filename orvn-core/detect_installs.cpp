/*
 * Joins detection to the stored list of installations. Both functions open a change on the store,
 * edit a copy of its contents and commit that copy, and both use same_install to keep one
 * installation from being listed twice. They differ when the commit fails: the listing still
 * returns its result, while adding reports the error.
 */
#include "detect_installs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "detect.hpp"
#include "manager/installs_store.hpp"
#include "manager/paths.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace fs = std::filesystem;

Result<std::vector<Install>> load_installs_with_scan(const fs::path& data_dir) {
  auto change = begin_installs_read(data_dir);
  if (!change) return fail(std::move(change.error()));
  InstallsFile file = change->stored().value_or(InstallsFile{});
  // The flag decides, not the length of the list, so an empty list that was searched before stays
  // empty.
  if (file.detected) return std::move(file.installs);
  for (Install& found : find_standard_install()) {
    // The list can already hold this installation, added by folder before the first listing.
    const bool known = std::ranges::any_of(file.installs, [&](const Install& i) { return same_install(i, found); });
    if (!known) file.installs.push_back(std::move(found));
  }
  file.detected = true;
  // A failed save (a data folder that cannot be written among others) only
  // means the next listing searches again.
  (void)change->commit(file);
  return file.installs;
}

Result<Install> add_install_at_a_folder(const fs::path& data_dir, const fs::path& folder,
                                        const std::optional<std::string>& label) {
  // Detection comes before the store is opened, so a folder without REAPER leaves the store
  // untouched.
  auto found = detect_install_at_folder(folder);
  if (!found) {
    return fail(CoreError::other(fmt::format("no REAPER installation found in {}", display_path(folder))));
  }
  if (label) {
    const std::string_view trimmed = trim_unicode_white_space(*label);
    if (!trimmed.empty()) found->label = std::string(trimmed);
  }
  auto change = begin_installs_change(data_dir);
  if (!change) return fail(std::move(change.error()));
  InstallsFile file = change->stored().value_or(InstallsFile{});
  auto stored = std::ranges::find_if(file.installs, [&](const Install& i) { return same_install(i, *found); });
  // The stored record is returned unchanged, and a label given with this call is not applied to
  // it.
  if (stored != file.installs.end()) return *stored;
  file.installs.push_back(*found);
  if (auto written = change->commit(file); !written) return fail(std::move(written.error()));
  return std::move(*found);
}

}  // namespace orvn
