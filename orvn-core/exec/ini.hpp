// The line editing of REAPER's own configuration files (reaper.ini,
// reaper-menu.ini, reaper-kb.ini). They are read whole and written back
// whole with one line end for every line, so an edit never mixes line ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvn {

// A text cut at every line feed, each line without its line feed and one
// carriage return before it; text after the last line feed is one more line.
struct TextLines {
  std::vector<std::string> lines;
  bool crlf = false;  // the text held "\r\n" somewhere
};

// True when the text holds a carriage return directly followed by a line feed.
bool detect_line_ending(std::string_view text);
TextLines split_text_lines(std::string_view text);
// Every line followed by the one line end; no lines give the empty text.
std::string join_text_lines(const TextLines& text);

// The value of the first `key` line of a `section` block (names compared
// ASCII case-insensitively): the text after "=" up to the trimmed line's end.
std::optional<std::string> ini_get_value(std::string_view text, std::string_view section,
                                         std::string_view key);
// Sets the key in the first block of the section (appending the section when
// it is missing), or removes it without a value. The result always ends with
// a line end, and every line carries the same one.
std::string ini_set_value(std::string_view text, std::string_view section, std::string_view key,
                          const std::optional<std::string>& value);

struct KbScriptKey {
  std::uint32_t section = 0;
  std::string command_id;
  bool operator==(const KbScriptKey&) const = default;
};

// "SCR <flags> <section> <command id> ..." read back; nothing for any other line.
std::optional<KbScriptKey> parse_kb_script_line(std::string_view line);
// The line a script action is registered with: the file name as the action's
// name, the path (relative to the Scripts folder) quoted.
std::string kb_script_line(std::uint32_t section, std::string_view command_id,
                           std::string_view script);
// Whether a script line of `section` runs `script`: its last field is the
// path in quotes, or, for a path without white space, the path bare (REAPER
// drops the quotes of such a path when it saves its key map).
bool kb_line_runs_script(std::string_view line, std::uint32_t section, std::string_view script);

}  // namespace orvn
