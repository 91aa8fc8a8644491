/*
 * Works on strings alone; no file is opened here. Both INI functions cut the text into lines and
 * recognise headers and keys through the same small helpers, and the setter joins the lines again
 * with the line end found while cutting. The key map functions write script lines and read them
 * back, so the reader has to follow any change to the writer's field order.
 */
#include "exec/ini.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "text/unicode.hpp"

namespace orvn {

namespace {

// The name between the brackets of a header line, untrimmed.
std::optional<std::string_view> header_name(std::string_view line) {
  const std::string_view t = trim_unicode_white_space(line);
  // A lone "[" is refused by the size test, which also keeps the substr length from wrapping below
  // zero; "[]" is a header with an empty name.
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return std::nullopt;
  return t.substr(1, t.size() - 2);
}

// Views into the line given to key_line, valid only as long as that line is.
struct KeyValue {
  std::string_view key;
  std::string_view value;
};

// Cuts at the first "=", so " a = b=c " gives the key "a" and the value " b=c": white space after
// the "=" stays part of the value.
std::optional<KeyValue> key_line(std::string_view line) {
  const std::string_view t = trim_unicode_white_space(line);
  const std::size_t eq = t.find('=');
  if (eq == t.npos) return std::nullopt;
  return KeyValue{trim_unicode_white_space(t.substr(0, eq)), t.substr(eq + 1)};
}

bool has_key(std::string_view line, std::string_view key) {
  const auto kv = key_line(line);
  return kv && ascii_iequal(kv->key, key);
}

// Digits with one optional "+" before them: "+5" is 5, while "-1", a bare "+" and 4294967296, one
// more than 32 bits hold, give nothing.
std::optional<std::uint32_t> parse_u32(std::string_view field) {
  if (field.starts_with('+')) field.remove_prefix(1);
  if (field.empty() || !std::ranges::all_of(field, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

bool has_white_space(std::string_view text) {
  const std::vector<std::string_view> words = split_white_space(text);
  // The count is tested first so that front() is not called on an empty list. A single word
  // shorter than the text means white space at one of its ends.
  return words.size() != 1 || words.front().size() != text.size();
}

}  // namespace

bool detect_line_ending(std::string_view text) { return text.find("\r\n") != text.npos; }

TextLines split_text_lines(std::string_view text) {
  TextLines out{{}, detect_line_ending(text)};
  while (!text.empty()) {
    const std::size_t at = text.find('\n');
    std::string_view line = text.substr(0, at);
    // A carriage return at the very end of the text, with no line feed after it, stays in the
    // line.
    if (at != text.npos && line.ends_with('\r')) line.remove_suffix(1);
    out.lines.emplace_back(line);
    if (at == text.npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

std::string join_text_lines(const TextLines& text) {
  const std::string_view end = text.crlf ? "\r\n" : "\n";
  std::string out;
  for (const std::string& line : text.lines) {
    out += line;
    out += end;
  }
  return out;
}

std::optional<std::string> ini_get_value(std::string_view text, std::string_view section,
                                         std::string_view key) {
  bool inside = false;
  for (const std::string& line : split_text_lines(text).lines) {
    if (const auto name = header_name(line)) {
      // Each header sets the flag anew, so a later block of the same name is searched too.
      inside = ascii_iequal(*name, section);
    } else if (inside) {
      if (const auto kv = key_line(line); kv && ascii_iequal(kv->key, key)) {
        return std::string(kv->value);
      }
    }
  }
  return std::nullopt;
}

std::string ini_set_value(std::string_view text, std::string_view section, std::string_view key,
                          const std::optional<std::string>& value) {
  TextLines file = split_text_lines(text);
  auto& lines = file.lines;
  const auto header = std::ranges::find_if(lines, [&](const std::string& line) {
    const auto name = header_name(line);
    return name && ascii_iequal(*name, section);
  });
  const std::string wanted = value ? fmt::format("{}={}", key, *value) : std::string();
  if (header == lines.end()) {
    if (value) {
      lines.push_back(fmt::format("[{}]", section));
      lines.push_back(wanted);
    }
    // Joining no lines would give the empty text, without the line end the result has to finish
    // with.
    if (lines.empty()) return file.crlf ? "\r\n" : "\n";
    return join_text_lines(file);
  }
  const auto body_end =
      std::find_if(header + 1, lines.end(), [](const std::string& l) { return header_name(l).has_value(); });
  const auto found = std::find_if(header + 1, body_end, [&](const std::string& l) { return has_key(l, key); });
  if (found != body_end) {
    if (value) *found = wanted;
    else lines.erase(found);
  } else if (value) {
    // Goes directly before the next header, after any blank lines that close the block: adding y=2
    // to [a] in "[a]", "x=1", "", "[b]" puts it between the blank line and "[b]".
    lines.insert(body_end, wanted);
  }
  return join_text_lines(file);
}

std::optional<KbScriptKey> parse_kb_script_line(std::string_view line) {
  const std::vector<std::string_view> fields = split_white_space(line);
  if (fields.size() < 4 || fields[0] != "SCR") return std::nullopt;
  const auto section = parse_u32(fields[2]);
  if (!section) return std::nullopt;
  return KbScriptKey{*section, std::string(fields[3])};
}

std::string kb_script_line(std::uint32_t section, std::string_view command_id,
                           std::string_view script) {
  const std::size_t slash = script.rfind('/');
  const std::string_view name = slash == script.npos ? script : script.substr(slash + 1);
  return fmt::format("SCR 4 {} {} \"Custom: {}\" \"{}\"", section, command_id, name, script);
}

bool kb_line_runs_script(std::string_view line, std::uint32_t section, std::string_view script) {
  const auto key = parse_kb_script_line(line);
  if (!key || key->section != section) return false;
  if (line.ends_with(fmt::format("\"{}\"", script))) return true;
  // The space before the path makes it match as a whole field: "b.lua" does not match a line
  // ending in " a/b.lua". The line must come without its line end, as nothing is trimmed here.
  return !script.empty() && !has_white_space(script) && line.ends_with(fmt::format(" {}", script));
}

}  // namespace orvn
