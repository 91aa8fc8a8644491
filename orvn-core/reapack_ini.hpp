// The one writer of ReaPack's reapack.ini: it adds a remote, or brings the
// remote of the same name up to date, and leaves every other line alone.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/error.hpp"

namespace orvn {

// A line file as it is edited: its lines without their ends, and how the
// file ends them.
struct IniLines {
  std::vector<std::string> lines;
  bool crlf = false;
  bool final_line_end = false;
};

// Every "\r" before a line's "\n" goes; a text holding "\r\n" anywhere (and
// the empty text) is written back with "\r\n".
IniLines split_ini_lines(std::string_view text);
std::string join_ini_lines(const IniLines& ini);

// Registry "invalid repository name '{}'" unless `name` can name a remote.
Status check_remote_name(std::string_view name);
// Registry "invalid url" unless `url` holds only URL characters, with
// lower-case percent escapes.
Status check_remote_url(std::string_view url);

// Called with the file's text before (none when there was no file) and
// after an edit, before the edit is written; an error stops the edit.
using ReapackIniWrite =
    std::function<Status(const std::optional<std::string>& before, const std::string& after)>;

// Lists `name` with `url` in the [remotes] section of the reapack.ini at
// `file`, switched on. True when the file was rewritten; false when it
// already said so and was left untouched. A missing file is created with
// ReaPack's default remotes. A new remote never takes the place of another
// remote's line, listed or not: it gets the first number no line uses.
Result<bool> edit_reapack_ini(const std::filesystem::path& file, std::string_view name,
                              std::string_view url, const ReapackIniWrite& before_write = {});

// The whole trimmed line of the remote called `name` in the [remotes]
// section of a reapack.ini text; nothing when it is not listed.
std::optional<std::string> reapack_remote_line(std::string_view text, std::string_view name);
// The section's last trimmed "size" line, key trimmed; nothing when it has none.
std::optional<std::string> reapack_size_line(std::string_view text);

}  // namespace orvn
