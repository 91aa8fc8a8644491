// The program's list of REAPER installations, kept in installs.json in the
// data folder. Its listing with the one-time search for the standard
// installation, and the adding of one found in a folder, detect first:
// they are detect_installs.hpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/error.hpp"
#include "manager/install.hpp"
#include "manager/store.hpp"

namespace orvn {

// Nothing when the file is missing, unreadable or not an installs.json
// (an object, or the older bare array of installations).
std::optional<InstallsFile> load_installs_file(const std::filesystem::path& data_dir);
// The save and every change below answer the Io error of a file that exists
// but cannot be read, and change nothing; a damaged file is kept aside
// (manager/store.hpp).
Status save_installs_file(const std::filesystem::path& data_dir, const InstallsFile& file);
// One read-change-write of installs.json, holding the store's lock until it ends.
Result<JsonStore<InstallsFile>::Change> begin_installs_change(const std::filesystem::path& data_dir);
// The same for a listing, whose save may fail: a data folder that cannot be
// written is read without the lock, and the change's commit is refused.
Result<JsonStore<InstallsFile>::Change> begin_installs_read(const std::filesystem::path& data_dir);

Result<Install> rename_install_record(const std::filesystem::path& data_dir, std::string_view id,
                                      const std::string& label);
Status remove_install_record(const std::filesystem::path& data_dir, std::string_view id);
// Replaces the record with the same id in place, or appends it.
Status upsert_install_record(const std::filesystem::path& data_dir, const Install& install);

// Equal ids, or program folders that resolve to the same folder.
bool same_install(const Install& a, const Install& b);

}  // namespace orvn
