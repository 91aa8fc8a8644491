// The file primitives of every change made inside an installation: folders,
// checksums and copies, the encoding-keeping read and write of REAPER's
// configuration files, and the resolution of a step's target path. The bytes
// themselves go into its folders through replace_file_atomically
// (manager/durable_write.hpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "manager/error.hpp"
#include "manager/install.hpp"

namespace orvn {

// Creates the folder and every missing parent; Io naming the folder.
Status ensure_dir(const std::filesystem::path& folder);

// The SHA-256 of a regular file; nothing when it is missing, unreadable,
// a link or anything but a regular file (reading a FIFO would block).
std::optional<std::string> file_sha256_hex(const std::filesystem::path& path);

// The UTC time of now as the step records write it: YYYY-MM-DDTHH:MM:SSZ.
std::string backup_time_text();

// Copies a regular file to a new file `to` (which must not exist) with its
// permissions and modification time, so a file put back later is the file
// that was there. Io naming `to`; a partial copy is removed.
Status copy_file_keeping_times(const std::filesystem::path& from, const std::filesystem::path& to);
// The same to a new temporary file beside `to` (create_temp_file in
// manager/durable_write.hpp), for the caller to rename over `to`; answers
// its path.
Result<std::filesystem::path> copy_file_to_temp(const std::filesystem::path& from,
                                                const std::filesystem::path& to);

// A configuration file as text, and how it was stored: REAPER's files may be
// UTF-8 or a single-byte code page, read here as ISO-8859-1.
struct TextFile {
  std::string text;  // UTF-8
  bool single_byte = false;
};

// A missing file is the empty UTF-8 text.
Result<TextFile> read_text_file(const std::filesystem::path& path);
// The bytes to write back: for a single-byte file every character below
// U+0100 is one byte again, so what an edit did not touch keeps its bytes;
// a character the edit brought in that the code page lacks stays UTF-8.
std::string encode_text_file(std::string_view text, bool single_byte);

// The absolute path of a step's target ("/"-separated, relative to the
// resource folder). Refuses what safe_join refuses, the resource folder
// itself, and a path that passes through a link below the resource folder
// (which would let a package write outside it).
Result<std::filesystem::path> check_no_link_in_path(const Install& install,
                                                    std::string_view target);

// The refusal of an archive entry whose name would leave the extraction folder.
CoreError unsafe_zip_entry_error(std::string_view entry_name);

}  // namespace orvn
