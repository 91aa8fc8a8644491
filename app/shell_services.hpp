// What the shell's commands check before they hand anything to the system:
// only folders the program manages are shown, only plain https links are
// opened, and a folder dialog that never answers does not hold its caller
// for ever. Both front ends answer alike because the checks run here, in
// the commands, and the front end only shows or opens.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_error.hpp"
#include "bridge.hpp"

namespace orvn::app {

// The data and cache folders, the backup folder of the current setting, and
// each installation's resource folder followed by its program folder, if it
// has one. Built afresh on every call from the stores; the error of a list
// of installations that cannot be read.
std::expected<std::vector<std::filesystem::path>, ApiError> managed_folders();

// The guard of open_path: `path` resolved (links followed) when it names an
// existing folder inside one of the absolute folders of `managed`, else the
// refusal.
std::expected<std::string, ApiError> open_managed_folder(
    std::string_view path, const std::vector<std::filesystem::path>& managed);

// The link in the form handed to the system (scheme and host in lower case,
// an international host as punycode, no default port, an empty path as
// "/"), or the refusal of anything but a plain https link.
std::expected<std::string, ApiError> https_link_to_open(std::string_view text);

// How long pick_folder waits for the dialog's answer.
inline constexpr std::chrono::seconds kFolderDialogWait{600};

// Asks `app` for a folder dialog and waits at most `limit` for its answer:
// the folder, or nothing when the user cancelled. A dialog that does not
// answer in time, or a front end that dropped the callback, gives code
// "other" with the advice to type the path; an answer that comes later is
// discarded.
std::expected<std::optional<std::string>, ApiError> pick_folder_within(
    AppHandle& app, const std::string& title, std::chrono::milliseconds limit);

}  // namespace orvn::app
