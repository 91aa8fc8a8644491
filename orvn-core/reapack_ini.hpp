// The one writer of ReaPack's reapack.ini: it adds a remote, or brings the
// remote of the same name up to date, and leaves every other line alone.
#pragma once

#include <filesystem>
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

// True when the file was rewritten (its [remotes] section then lists `name`
// with `url`, switched on); false when it already said so and was left
// untouched. A missing file is created with ReaPack's default remotes.
Result<bool> edit_reapack_ini(const std::filesystem::path& resource_dir, std::string_view name,
                              std::string_view url);

}  // namespace orvn
