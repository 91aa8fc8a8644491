/*
 * Adds one remote to the text of reapack.ini and can take it out again. The text is split into
 * lines, add_remote edits them in place and returns a RemoteEdit holding the lines written and
 * replaced, and the lines are joined again. edit_reapack_ini puts file reading, a callback before
 * the write and an atomic replacement around this. ReapackIniUndo replays a journal's steps
 * through the same function, so that comparing texts tells whether the whole starting file can
 * come back or a single edit has to be taken out.
 */
#include "reapack_ini.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "manager/durable_write.hpp"
#include "manager/paths.hpp"
#include "repos.hpp"
#include "text/unicode.hpp"

namespace orvn {
namespace fs = std::filesystem;
namespace {

struct DefaultRemote {
  std::string_view name;
  std::string_view url;
};

// ReaPack's own list, which a new reapack.ini starts with.
constexpr std::array<DefaultRemote, 8> kDefaultRemotes = {{
    {"ReaPack", kReapackIndexUrl},
    {"ReaTeam Scripts", "https://github.com/ReaTeam/ReaScripts/raw/master/index.xml"},
    {"ReaTeam JSFX", "https://github.com/ReaTeam/JSFX/raw/master/index.xml"},
    {"ReaTeam Themes", "https://github.com/ReaTeam/Themes/raw/master/index.xml"},
    {"ReaTeam LangPacks", "https://github.com/ReaTeam/LangPacks/raw/master/index.xml"},
    {"ReaTeam Extensions", "https://github.com/ReaTeam/Extensions/raw/master/index.xml"},
    {"MPL Scripts", "https://github.com/MichaelPilyavskiy/ReaScripts/raw/master/index.xml"},
    {"X-Raym Scripts", "https://github.com/X-Raym/REAPER-ReaScripts/raw/master/index.xml"},
}};

// What ReaPack itself writes into a fresh file, up to its remotes.
constexpr std::array<std::string_view, 18> kNewFileHead = {
    "[general]", "version=4",
    "[install]", "autoinstall=0", "prerelease=0", "promptobsolete=1",
    "[network]", "proxy=", "verifypeer=1", "stalethreshold=604800",
    "[browser]", "synonyms=1", "state=",
    "[about]", "state=",
    "[manager]", "state=",
    "[remotes]",
};

// Name and url must have passed their checks first: a '|' or a line break in either would change
// how the line is read back.
std::string remote_line(std::uint64_t number, std::string_view name, std::string_view url,
                        std::string_view enabled = "1", std::string_view autoinstall = "2") {
  return fmt::format("remote{}={}|{}|{}|{}", number, name, url, enabled, autoinstall);
}

std::string_view trim_start(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  // The offset is valid because the trimmed view points into `text` itself. Space at the end
  // stays, so a key line's value is kept as written.
  return trimmed.empty() ? std::string_view() : text.substr(trimmed.data() - text.data());
}

bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> parse_u64(std::string_view digits) {
  if (!is_digits(digits)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number beyond 64 bits is refused here rather than wrapped.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool is_header(std::string_view line) {
  const std::string_view t = trim_unicode_white_space(line);
  return t.size() >= 2 && t.front() == '[' && t.back() == ']';
}

bool is_remotes_header(std::string_view line) {
  if (!is_header(line)) return false;
  const std::string_view t = trim_unicode_white_space(line);
  // Case and inner space do not matter: "[ Remotes ]" counts too.
  return ascii_lower(trim_unicode_white_space(t.substr(1, t.size() - 2))) == "remotes";
}

// ReaPack reads the first [remotes] section alone.
std::optional<std::size_t> remotes_header(const std::vector<std::string>& lines) {
  const auto header = std::ranges::find_if(lines, is_remotes_header);
  if (header == lines.end()) return std::nullopt;
  return static_cast<std::size_t>(header - lines.begin());
}

struct KeyLine {
  std::string_view key;  // trimmed
  std::string_view value;
};

// Comments, headers and lines without "=" are no key lines.
std::optional<KeyLine> read_key_line(std::string_view text) {
  const std::string_view line = trim_start(text);
  if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '[') return std::nullopt;
  const std::size_t equals = line.find('=');
  if (equals == line.npos) return std::nullopt;
  return KeyLine{trim_unicode_white_space(line.substr(0, equals)), line.substr(equals + 1)};
}

// The views point into the strings of the vector that was read. Changing a line, or inserting and
// erasing lines, can leave them dangling, so the code that edits must be done with them by then.
// An absent `enabled` or `autoinstall` means the field was missing, which differs from one that is
// present but empty.
struct RemoteLine {
  std::size_t index;
  std::uint64_t number;
  std::string_view name;
  std::string_view url;
  std::optional<std::string_view> enabled;
  std::optional<std::string_view> autoinstall;
};

// What the [remotes] section holds, by line index into the file.
struct RemotesSection {
  // Index of the next header, or the number of lines when the section is the last.
  std::size_t end = 0;
  std::optional<std::size_t> size_line;
  // Stays 0 when the size line is missing or its value is no number. Remotes numbered below it are
  // the ones that count as read.
  std::uint64_t size = 0;
  std::vector<RemoteLine> remotes;
};

std::optional<RemoteLine> read_remote(std::size_t index, const KeyLine& line) {
  const std::string_view key = line.key;
  if (key.size() <= 6 || ascii_lower(key.substr(0, 6)) != "remote") return std::nullopt;
  const std::string_view digits = key.substr(6);
  // Leading zeros are refused so that each number has one spelling: "remote0" passes, "remote01"
  // does not.
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  const auto number = parse_u64(digits);
  if (!number) return std::nullopt;
  RemoteLine remote{.index = index, .number = *number};
  std::size_t bar = line.value.find('|');
  if (bar == line.value.npos) return std::nullopt;
  remote.name = line.value.substr(0, bar);
  std::string_view rest = line.value.substr(bar + 1);
  bar = rest.find('|');
  // With no further bar, `bar` is npos and substr takes all the rest as the url.
  remote.url = rest.substr(0, bar);
  if (remote.name.empty() || remote.url.empty()) return std::nullopt;
  if (bar == rest.npos) return remote;
  rest.remove_prefix(bar + 1);
  bar = rest.find('|');
  remote.enabled = rest.substr(0, bar);
  // The last field takes everything that remains, further bars included: "A|u|1|2|x" gives "2|x",
  // which put_remote writes back unchanged.
  if (bar != rest.npos) remote.autoinstall = rest.substr(bar + 1);
  return remote;
}

// Reads from `begin`, the line after the header, up to the next header. When there are several
// size lines the last one wins, both for its index and its value. "size=+8" reads as 8; an
// unreadable value reads as 0 but its line is still remembered, so that put_remote replaces it
// instead of adding a second one.
RemotesSection read_section(const std::vector<std::string>& lines, std::size_t begin) {
  RemotesSection section;
  section.end = begin;
  for (; section.end < lines.size() && !is_header(lines[section.end]); ++section.end) {
    const auto line = read_key_line(lines[section.end]);
    if (!line) continue;
    if (ascii_lower(line->key) == "size") {
      section.size_line = section.end;
      std::string_view digits = trim_unicode_white_space(line->value);
      if (digits.starts_with('+')) digits.remove_prefix(1);
      section.size = parse_u64(digits).value_or(0);
    } else if (auto remote = read_remote(section.end, *line)) {
      section.remotes.push_back(*remote);
    }
  }
  return section;
}

// Where a new remote line goes: beside the other remotes, never past the
// size line or into the next section.
std::size_t insertion_point(const RemotesSection& section) {
  if (section.remotes.empty()) return section.size_line.value_or(section.end);
  std::size_t after = 0;
  for (const RemoteLine& remote : section.remotes) after = std::max(after, remote.index + 1);
  if (section.size_line && *section.size_line >= after) return *section.size_line;
  return std::min(after, section.end);
}

// Writes the remote into the section that starts at `header`. A remote of the same name that is in
// use is updated where it stands; otherwise a line is taken over or inserted and the size line is
// brought into step. The returned edit holds the exact old texts, which take_back_edit relies on.
RemoteEdit put_remote(std::vector<std::string>& lines, std::size_t header, std::string_view name,
                      std::string_view url) {
  const RemotesSection section = read_section(lines, header + 1);
  const auto same_name = std::ranges::find_if(section.remotes, [&](const RemoteLine& r) {
    return r.number < section.size && r.name == name;
  });
  if (same_name != section.remotes.end()) {
    std::string& line = lines[same_name->index];
    // Both start as the old line, so returning at once reports a remote that was already right.
    RemoteEdit edit{.written = line, .previous = line};
    const bool disabled = same_name->enabled == "0";
    if (same_name->url == url && !disabled) return edit;
    // A disabled remote is switched on, and a missing field becomes "1"; other values are kept as
    // they are.
    const std::string_view enabled = disabled || !same_name->enabled ? "1" : *same_name->enabled;
    // remote_line builds the whole new string before the assignment, which matters because the
    // fields of `same_name` still point into the old one.
    line = remote_line(same_name->number, name, url, enabled, same_name->autoinstall.value_or("2"));
    edit.written = line;
    return edit;
  }

  // A line numbered at or beyond the size is not a remote ReaPack reads, but
  // it may be one a user wrote by hand: it is taken over only when it names
  // this very remote; otherwise the new remote takes the first number no
  // line uses, and the size grows to take it in.
  std::uint64_t number = section.size;
  // With size=3, a line remote3 of this name is reused and the size becomes 4. If remote3 has
  // another name and remote4 is free, the new remote is remote4 and the size becomes 5.
  const auto numbered_size = std::ranges::find(section.remotes, number, &RemoteLine::number);
  const bool take_over = numbered_size != section.remotes.end() && numbered_size->name == name;
  while (!take_over && std::ranges::find(section.remotes, number, &RemoteLine::number) != section.remotes.end()) {
    ++number;
  }
  RemoteEdit edit{.written = remote_line(number, name, url), .size_after = fmt::format("size={}", number + 1)};
  // A copy, since an insertion below moves the line while `section` keeps the old index.
  std::optional<std::size_t> old_size_line = section.size_line;
  std::size_t end = section.end;
  if (take_over) {
    edit.previous = lines[numbered_size->index];
    lines[numbered_size->index] = edit.written;
  } else {
    const std::size_t at = insertion_point(section);
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), edit.written);
    // An insertion at the size line's own index pushes that line down as well, hence the `<=`.
    // Without the shift the size would overwrite a remote.
    if (old_size_line && at <= *old_size_line) ++*old_size_line;
    ++end;
  }
  if (old_size_line) {
    // Kept as written, so that undoing restores its spelling and spacing too.
    edit.size_before = lines[*old_size_line];
    lines[*old_size_line] = *edit.size_after;
  } else {
    // No size line was found, so one is added at the end of the section; `end` already allows for
    // the inserted remote.
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), *edit.size_after);
  }
  return edit;
}

RemoteEdit add_remote(std::vector<std::string>& lines, std::string_view name, std::string_view url) {
  if (const auto header = remotes_header(lines)) return put_remote(lines, *header, name, url);
  // Without a section ReaPack's defaults are not ours to add.
  RemoteEdit edit{.written = remote_line(0, name, url), .size_after = "size=1", .made_section = true};
  lines.emplace_back("[remotes]");
  lines.push_back(edit.written);
  lines.push_back(*edit.size_after);
  return edit;
}

// The defaults take numbers 0 to 7 and the size is 8, so a remote added afterwards under a new
// name becomes remote8 with size=9.
IniLines new_file_lines() {
  IniLines ini{.crlf = true, .final_line_end = true};
  ini.lines.assign(kNewFileHead.begin(), kNewFileHead.end());
  for (std::size_t i = 0; i < kDefaultRemotes.size(); ++i) {
    ini.lines.push_back(remote_line(i, kDefaultRemotes[i].name, kDefaultRemotes[i].url));
  }
  ini.lines.push_back(fmt::format("size={}", kDefaultRemotes.size()));
  return ini;
}

// The remote's place holds what it held before the edit: the line the edit
// replaced, or no line of its number.
bool as_before_edit(const std::vector<std::string>& lines, const RemotesSection& section, const RemoteEdit& edit) {
  if (edit.previous) {
    // Lines are compared by text, not by index, as other edits may have moved them.
    return std::ranges::any_of(section.remotes, [&](const RemoteLine& r) { return lines[r.index] == *edit.previous; });
  }
  // The edit does not store its number, so it is parsed back from the written line.
  const auto written = read_key_line(edit.written);
  const auto number = written ? read_remote(0, *written) : std::nullopt;
  return !number || std::ranges::none_of(section.remotes, [&](const RemoteLine& r) { return r.number == number->number; });
}

void erase_line(std::vector<std::string>& lines, std::size_t index) {
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(index));
}

// Takes `edit` back out of `lines`; false, with nothing changed, when the
// remote's line is one the user changed since.
bool take_back_edit(std::vector<std::string>& lines, const RemoteEdit& edit) {
  const auto header = remotes_header(lines);
  // Without a section, an added line is already gone, but a replaced line has no place to return
  // to.
  if (!header) return !edit.previous;
  RemotesSection section = read_section(lines, *header + 1);
  // Only an exact match of the whole line counts as ours; a user's change to any field makes it
  // theirs.
  const auto ours = std::ranges::find_if(section.remotes, [&](const RemoteLine& r) { return lines[r.index] == edit.written; });
  if (ours != section.remotes.end()) {
    if (edit.previous) lines[ours->index] = *edit.previous;
    else erase_line(lines, ours->index);
    // The indexes are stale after an erased line, and the views after either change, so the
    // section is read again before the size line is touched.
    section = read_section(lines, *header + 1);
  } else if (!as_before_edit(lines, section, edit)) {
    return false;
  }
  // The size goes back only while it is still the text this edit wrote. If the edit wrote size=9
  // and the file now says size=10, a later change depends on it and it stays.
  if (edit.size_after && section.size_line && lines[*section.size_line] == *edit.size_after) {
    if (edit.size_before) lines[*section.size_line] = *edit.size_before;
    else erase_line(lines, *section.size_line);
  }
  const std::size_t first = *header + 1;
  // The header goes only if this edit made it and nothing is left under it; even a blank line
  // keeps it.
  if (edit.made_section && (first == lines.size() || is_header(lines[first]))) erase_line(lines, *header);
  return true;
}

// '%' is missing because check_remote_url handles escapes itself, and '|' because it separates the
// fields of a remote line.
bool is_url_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&'()*+,-./:;=?@[]_~").find(c) != std::string_view::npos;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// C0 and C1 controls; the text is known to be valid UTF-8, so a C1 control
// is exactly the pair C2 80 to C2 9F.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// Names Windows keeps for devices; ReaPack makes a folder per remote, and
// resource folders travel between systems.
bool is_device_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  if (lower == "clock$" || lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") {
    return true;
  }
  // Matches com0 to com9 and lpt0 to lpt9; a longer name such as "com10" passes.
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) &&
         lower[3] >= '0' && lower[3] <= '9';
}

}  // namespace

// Splits at '\n' and drops the carriage returns before it. The two flags keep what join_ini_lines
// needs to restore the line ends. A single "\r\n" makes the whole file count as CRLF, so a file
// with mixed line ends comes back uniform.
IniLines split_ini_lines(std::string_view text) {
  IniLines ini;
  ini.crlf = text.empty() || text.find("\r\n") != text.npos;
  ini.final_line_end = text.empty() || text.ends_with('\n');
  std::string_view rest = text;
  while (true) {
    const std::size_t at = rest.find('\n');
    std::string_view line = rest.substr(0, at);
    while (line.ends_with('\r')) line.remove_suffix(1);
    ini.lines.emplace_back(line);
    if (at == rest.npos) break;
    rest.remove_prefix(at + 1);
  }
  // A final '\n' leaves an empty piece behind it: "a\nb\n" splits into "a", "b" and "". The last
  // is no line, and final_line_end already records the break.
  if (text.ends_with('\n')) ini.lines.pop_back();
  return ini;
}

std::string join_ini_lines(const IniLines& ini) {
  const std::string_view end = ini.crlf ? "\r\n" : "\n";
  std::string text;
  for (std::size_t i = 0; i < ini.lines.size(); ++i) {
    if (i > 0) text += end;
    text += ini.lines[i];
  }
  if (ini.final_line_end) text += end;
  return text;
}

// The order of the tests matters: emptiness is ruled out before front() and back() are used, and
// UTF-8 is verified before has_control_character relies on it. Refusing '|' and control characters
// keeps the name within one field of one line.
Status check_remote_name(std::string_view name) {
  const bool refused =
      name.empty() || !is_valid_utf8(name) || has_control_character(name) ||
      name.find_first_of("\"*/:<>?\\|") != name.npos ||
      trim_unicode_white_space(name).size() != name.size() || name.front() == '.' ||
      name.back() == '.' || is_device_name(name);
  if (refused) return fail(CoreError::registry(fmt::format("invalid repository name '{}'", name)));
  return {};
}

Status check_remote_url(std::string_view url) {
  bool valid = !url.empty();
  for (std::size_t i = 0; valid && i < url.size(); ++i) {
    if (url[i] == '%') {
      // An escape needs two lower-case hex digits: "%2f" passes, while "%2F" and a cut-off "%2"
      // fail. The step of 2 and the loop's own increment then move past it.
      valid = i + 2 < url.size() && is_lower_hex(url[i + 1]) && is_lower_hex(url[i + 2]);
      i += 2;
    } else {
      valid = is_url_char(url[i]);
    }
  }
  if (!valid) return fail(CoreError::registry("invalid url"));
  return {};
}

Result<RemoteText> reapack_ini_with_remote(const std::optional<std::string>& before, std::string_view name,
                                           std::string_view url) {
  if (auto checked = check_remote_name(name); !checked) return fail(std::move(checked.error()));
  if (auto checked = check_remote_url(url); !checked) return fail(std::move(checked.error()));
  if (before && !is_valid_utf8(*before)) return fail(CoreError::registry("reapack.ini is not valid UTF-8"));
  IniLines ini = before ? split_ini_lines(*before) : new_file_lines();
  RemoteEdit edit = add_remote(ini.lines, name, url);
  // An unchanged file is returned as it came, because joining the lines could alter mixed line
  // ends. A new file is always joined.
  std::string text = before && !edit.changed() ? *before : join_ini_lines(ini);
  return RemoteText{std::move(text), std::move(edit)};
}

// Gives true when the file was written and false when it already held the remote. An absent file
// leaves `before` empty, so the text starts from the default remotes.
Result<bool> edit_reapack_ini(const fs::path& file, std::string_view name, std::string_view url,
                              const ReapackIniWrite& before_write) {
  std::optional<std::string> before;
  std::error_code ec;
  if (fs::is_regular_file(file, ec)) {
    auto bytes = read_file_bytes(file);
    if (!bytes) return fail(std::move(bytes.error()));
    before = std::move(*bytes);
  }
  auto edited = reapack_ini_with_remote(before, name, url);
  if (!edited) return fail(std::move(edited.error()));
  if (before && !edited->edit.changed()) return false;
  if (before_write) {
    // The callback sees the old text and the planned edit while the file is still untouched; if it
    // fails, nothing is written.
    if (auto ready = before_write(before, edited->edit); !ready) return fail(std::move(ready.error()));
  }
  if (auto written = replace_file_atomically(file, edited->text, kStoreFileWrite); !written) {
    return fail(std::move(written.error()));
  }
  return true;
}

// Rebuilds the texts the run went through by replaying its remote steps on `before`. `states`
// starts with that text and gains one entry per replayed step; `left_` receives those the run may
// have ended on, and `edits_` holds each step's edit under its journal index.
ReapackIniUndo::ReapackIniUndo(std::optional<std::string> before, const Journal& journal)
    : before_(std::move(before)) {
  std::vector<std::optional<std::string>> states{before_};
  // The first state the run may have stopped at: the one after its last
  // settled step; a step written ahead of a kill may not have happened.
  std::size_t stopped_from = 0;
  bool replayed = true;
  for (std::size_t i = 0; i < journal.applied.size(); ++i) {
    const auto* step = std::get_if<step::ReapackRemote>(&journal.applied[i].step);
    if (!step) continue;
    std::optional<RemoteText> replay;
    // After one failed replay the later texts are unknown, so replaying stops for good and `left_`
    // stays empty.
    if (replayed) {
      auto edited = reapack_ini_with_remote(states.back(), step->name, step->url);
      replayed = edited.has_value();
      if (edited) replay = std::move(*edited);
    }
    if (replay) states.push_back(replay->text);
    // With three remote steps at indexes 0 to 2 and pending_from 2, `states` has four entries and
    // stopped_from ends at 2, so `left_` holds the texts after the second and the third step.
    if (!journal.pending_from || i < *journal.pending_from) stopped_from = states.size() - 1;
    // A replay that does not give the recorded line is not of this run's
    // file: the record alone says what to take back.
    if (const auto* record = std::get_if<undo::RemoteRemove>(&journal.applied[i].undo)) {
      // An edit made from the record alone has no size lines, so taking it back leaves the size as
      // it is.
      edits_[i] = replay && replay->edit.written == record->written ? replay->edit
                                                                     : RemoteEdit{record->written, record->previous};
    }
  }
  if (replayed) left_.assign(states.begin() + static_cast<std::ptrdiff_t>(stopped_from), states.end());
}

// Works out the text that undoes the step at journal position `index`, given the file's present
// text; it writes nothing itself. An empty result means there is nothing to do.
Result<RemoteTakeBack> ReapackIniUndo::take_back(std::size_t index, const std::optional<std::string>& now) const {
  if (now == before_) return RemoteTakeBack{};
  // Nobody else has changed the file since the run, so the whole starting text returns in one go,
  // undoing the other remote steps too. The second field is true when there was no file at the
  // start.
  if (std::ranges::find(left_, now) != left_.end()) return RemoteTakeBack{before_, !before_};
  const auto edit = edits_.find(index);
  if (!now || edit == edits_.end()) return RemoteTakeBack{};
  if (!is_valid_utf8(*now)) return fail(CoreError::registry("reapack.ini is not valid UTF-8"));
  IniLines ini = split_ini_lines(*now);
  // From here the file holds other changes as well, so only this edit is taken out and the rest of
  // the lines stay.
  if (!take_back_edit(ini.lines, edit->second)) return RemoteTakeBack{.user_line_kept = true};
  std::string text = join_ini_lines(ini);
  if (text == *now) return RemoteTakeBack{};
  return RemoteTakeBack{std::move(text)};
}

}  // namespace orvn
