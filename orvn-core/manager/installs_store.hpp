// The program's list of REAPER installations, kept in installs.json in the
// data folder, with the one-time search for the standard installation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/error.hpp"
#include "manager/install.hpp"

namespace orvn {

// Nothing when the file is missing, unreadable or not an installs.json
// (an object, or the older bare array of installations).
std::optional<InstallsFile> load_installs_file(const std::filesystem::path& data_dir);
// The save and every change below answer the Io error of a file that exists
// but cannot be read, and change nothing; a damaged file is kept aside
// (manager/store.hpp).
Status save_installs_file(const std::filesystem::path& data_dir, const InstallsFile& file);

// The stored list; on the first listing of a file also the standard
// installation, found once and never again (a user who removes it keeps it
// removed). A file that cannot be read lists as if absent and is left as it is.
std::vector<Install> load_installs_with_scan(const std::filesystem::path& data_dir);

// Adds the installation found in `folder`, or gives the stored record that
// stands for the same installation. A label that is not blank replaces the
// detected one.
Result<Install> add_install_at_a_folder(const std::filesystem::path& data_dir,
                                        const std::filesystem::path& folder,
                                        const std::optional<std::string>& label);
Result<Install> rename_install_record(const std::filesystem::path& data_dir, std::string_view id,
                                      const std::string& label);
Status remove_install_record(const std::filesystem::path& data_dir, std::string_view id);
// Replaces the record with the same id in place, or appends it.
Status upsert_install_record(const std::filesystem::path& data_dir, const Install& install);

// Equal ids, or program folders that resolve to the same folder.
bool same_install(const Install& a, const Install& b);

}  // namespace orvn
