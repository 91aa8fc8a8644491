// Finding REAPER installations and answering what the rest of the program
// keeps asking about one: does it run, which REAPER version does it hold,
// which version of a script package lies in it. Every answer is worked out
// afresh; only the process list may come from a table up to a few seconds
// old. Nothing here reports an error: a failure is "none", "not running" or
// "no version", and the caller words it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "manager/install.hpp"
#include "manager/version.hpp"
#include "platform/processes.hpp"
#include "platform/reaper_registry.hpp"
#include "text/text_hash.hpp"

namespace orvn {

// --- installations ----------------------------------------------------------

// The folder that REAPER's registry key names under `root`, unquoted and trimmed.
std::optional<std::string> read_reaper_registry_path(const RegistryBackend& registry,
                                                     RegistryRoot root);

// The standard installation (id "standard"), found through the registry or
// in the default program folder; an empty list when there is none.
std::vector<Install> find_standard_install(const RegistryBackend& registry = system_registry());

// The installation in a folder the user picked: portable when reaper.ini
// lies beside the program, else of the standard kind.
std::optional<Install> detect_install_at_folder(const std::filesystem::path& folder);

// The form of a folder whose text names the installation: links resolved.
// A folder not made yet gets the form it will have once it exists (absolute,
// ".." and links above it resolved, no trailing separator), so planning a new
// installation and detecting it later agree on its id.
std::filesystem::path identity_path(const std::filesystem::path& folder);

// The id of the installation in a folder, whether the folder exists yet or
// not: the same folder always gets the same id, however it is written.
std::string install_id_for_folder(const std::filesystem::path& folder);
// "p-" and the first 12 hexadecimal digits of the SHA-256 of a folder's
// canonical path text.
std::string install_id_from_path_text(std::string_view path_text);

// --- is REAPER running ------------------------------------------------------

// From a fresh process list: the process id when REAPER of that program folder runs.
std::optional<std::uint32_t> reaper_running_check(const std::filesystem::path& program_dir);
// The same from a list up to 3 seconds old, so one listing of many
// installations reads the system's processes once.
std::optional<std::uint32_t> reaper_running_check_full(const std::filesystem::path& program_dir);

// The process list, served from the process table while it is younger than
// `max_age_seconds` whole seconds (0: always read afresh).
std::vector<ProcessEntry> process_snapshot(std::uint64_t max_age_seconds);

// Any process run from the folder or below counts; one whose program is
// named reaper is preferred for the id.
std::optional<std::uint32_t> find_reaper_process(const std::vector<ProcessEntry>& processes,
                                                 const std::filesystem::path& program_dir);

std::string path_match_key(const std::filesystem::path& path);
std::string strip_verbatim_prefix(std::string_view path_text);

// --- versions ---------------------------------------------------------------

struct DetectedVersion {
  Version version;
  // "pe-version", "info-plist" or "whatsnew": where the version was found.
  std::string source;
};

std::optional<DetectedVersion> detect_reaper_version(const std::filesystem::path& program_dir,
                                                     Platform platform);

std::optional<Version> version_in_text(std::string_view text);
// Also tries the text without white space and with "," as ".", so "7, 22, 0, 0" gives 7.22.0.0.
std::optional<Version> version_in_text_or_cleaned(std::string_view text);
// The version of the first line that has one.
std::optional<Version> version_from_lines(std::string_view text);
// CFBundleShortVersionString of an Info.plist.
std::optional<Version> plist_version(std::string_view text);

// The version that the "@version" header lines of a package's script files
// declare, when all that declare one agree byte for byte.
std::optional<Version> script_header_version(const std::filesystem::path& resource_dir,
                                             const std::vector<std::string>& relative_paths);

// Files looked up under one folder. The folders found present or absent on
// the way are remembered, so the files of a folder that is not there (a
// package whose files were deleted, a copied installation) cost no look of
// their own. Meant for one request: it does not notice later changes.
class FileLookup {
 public:
  // Whether a ReaPack path (relative, "/"-separated) names an existing file
  // or folder below `root`; a new root forgets what was seen under the old.
  bool exists(const std::filesystem::path& root, std::string_view relative);

 private:
  bool some_folder_absent(std::string_view path) const;
  void remember_folders(std::string_view path);

  std::string root_;
  std::unordered_map<std::string, bool, TextHash, std::equal_to<>> folders_;
};

}  // namespace orvn
