// How the name of a backup entry leads to its file below the resource
// folder. The writer stores only names that lead back to where it found
// them, and the restore reads them with these same rules, so every stored
// name comes back exactly as it was.
//
// An entry made on Unix names its file as the file system does: its bytes
// as they are, UTF-8 or not, '/' between folders and '\' an ordinary
// character. Archives made on Windows may separate folders with '\' too.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvn {

enum class EntryNaming { Unix, Windows };

// The entry's file below `resource_dir`; nothing when the name is unsafe:
// absolute, climbing above the top, into the working folder `Orvenast` at
// the top, or holding a piece that safe_join refuses.
std::optional<std::filesystem::path> backup_entry_target(const std::filesystem::path& resource_dir,
                                                         std::string_view name, EntryNaming naming);

// Whether the entry stands for a folder rather than a file.
bool backup_entry_is_folder(std::string_view name, EntryNaming naming);

// An entry name's components, split at its folder separators, joined with '/'.
std::string join_path_with_slash(std::string_view name, EntryNaming naming);

}  // namespace orvn
