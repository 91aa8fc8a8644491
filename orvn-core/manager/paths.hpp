// Path safety for paths that come from outside (package files, plans,
// journals), and whole-file reads. Writing the program's files is
// manager/durable_write.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "manager/error.hpp"
#include "manager/unique_fd.hpp"

namespace orvn {

// The file system functions stop at a NUL byte, so a path text holding one
// would silently name another file; such texts are refused before any file call.
bool path_has_nul(std::string_view text);
// Nothing, or the Io error that refuses a path holding a NUL byte.
Status check_no_nul(const std::filesystem::path& path);

// The text of a path for messages; a NUL byte shows as "\0" instead of ending the text.
std::string display_path(const std::filesystem::path& path);

// `relative` ("/"-separated) placed below `base`, or nothing when it is
// empty, absolute, begins with a drive ("C:"), holds "\", an empty piece,
// "..", a control character or a Windows device name (index files written on
// Windows carry such names, and those folders get copied back to Windows
// machines). A ":" anywhere else is kept: it is an ordinary file-name
// character here, and real scripts carry times such as "(12:30:05.250)".
//
// `backslash` says what a "\" is. Refused by default: paths written on
// Windows separate folders with it. Ordinary for names this system's own
// folders hold (a backup of a Linux folder), where it is one more character
// of a file name.
enum class Backslash { Refused, Ordinary };
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& base,
                                               std::string_view relative,
                                               Backslash backslash = Backslash::Refused);
// The same path as text, for a caller that only hands it to the system:
// making a path object splits it into its parts.
std::optional<std::string> safe_join_text(const std::filesystem::path& base,
                                          std::string_view relative,
                                          Backslash backslash = Backslash::Refused);

// Whether `path`, below `base`, passes through a symbolic link on its way
// from `base` (the base itself is not examined). A path outside `base` is
// false; a ".." below `base`, or a path holding a NUL byte, is true.
bool path_crosses_link(const std::filesystem::path& base, const std::filesystem::path& path);

// The comparable form of a folder: links resolved, "." and ".." removed;
// the path as given when it cannot be resolved (for example, it is missing).
std::filesystem::path canonical_plain_path(const std::filesystem::path& path);

// The largest file read whole; a bigger one is refused rather than held in memory.
inline constexpr std::uint64_t kMaxWholeFileBytes = std::uint64_t{128} << 20;

// `file` opened for reading, or nothing when it does not exist. Only a
// regular file is accepted, and the open itself never waits: a named pipe, a
// device, a socket or a folder put where a file belongs is an Io error
// instead of a read that blocks for ever or never ends.
Result<std::optional<UniqueFd>> open_regular_file(const std::filesystem::path& file);

// The same check of a file that may be one SQLite holds locks on: whether
// a regular file stands at `file` (false when nothing does), looked at
// without opening it for reading. Closing a readable descriptor of a file
// ends every POSIX lock the process holds on it, SQLite's included, even
// those taken through another descriptor.
Result<bool> regular_file_present(const std::filesystem::path& file);

// The whole file; nothing when it does not exist; Io on any other failure,
// including a file that is not regular or is larger than `limit` (the files
// a plan places may be as large as the downloads it accepts). Reads through
// file_calls() (manager/durable_write.hpp), where a test can make them fail.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& file,
                                                        std::uint64_t limit = kMaxWholeFileBytes);
// The whole file; a missing file is an error too.
Result<std::string> read_file_bytes(const std::filesystem::path& path,
                                    std::uint64_t limit = kMaxWholeFileBytes);

}  // namespace orvn
