// The stored installations together with their detection: the one-time
// search for the standard installation on the first listing, and adding the
// installation found in a folder. The store itself is
// manager/installs_store.hpp; these two sit above it because they detect.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "manager/error.hpp"
#include "manager/install.hpp"

namespace orvn {

// The stored list; on the first listing of a file also the standard
// installation, found once and never again (a user who removes it keeps it
// removed). A data folder that cannot be written is still listed, searched
// again each time. The Io error of a file that exists but cannot be read, or
// of a lock that cannot be had, and then nothing is changed.
Result<std::vector<Install>> load_installs_with_scan(const std::filesystem::path& data_dir);

// Adds the installation found in `folder`, or gives the stored record that
// stands for the same installation. A label that is not blank replaces the
// detected one.
Result<Install> add_install_at_a_folder(const std::filesystem::path& data_dir,
                                        const std::filesystem::path& folder,
                                        const std::optional<std::string>& label);

}  // namespace orvn
