/*
 * Turns catalog ids and raw names into the names people see, and finds which extensions a
 * description mentions. fill_display_fields runs both jobs on one entry: component_display_name
 * chooses a rule by exact id or by prefix, and mentioned_requirements searches a lowercased copy
 * of the description. The functions share only constant tables, so calls don't affect each other.
 */
#include "display.hpp"

#include <algorithm>

#include "text/unicode.hpp"

namespace orvn {

namespace {

constexpr std::string_view kReaImGui = "ext:reaper_imgui.ext";
constexpr std::string_view kJsApi = "ext:js_ReaScriptAPI.ext";
constexpr std::string_view kSws = "ext:reaper-oss_SWS.ext";

constexpr std::pair<std::string_view, std::string_view> kFixedNames[] = {
    {"reaper", "REAPER"},
    {"ext:reapack", "ReaPack"},
    {kReaImGui, "ReaImGui"},
    {kSws, "SWS / S&M Extension"},
    {kJsApi, "js_ReaScriptAPI"},
};

bool ends_with_ascii_nocase(std::string_view text, std::string_view suffix) {
  // The size test must come first: with a text shorter than the suffix, the subtraction would wrap
  // around.
  return text.size() >= suffix.size() &&
         ascii_lower(text.substr(text.size() - suffix.size())) == ascii_lower(suffix);
}

std::string_view without_suffix(std::string_view text, std::string_view suffix) {
  return ends_with_ascii_nocase(text, suffix) ? text.substr(0, text.size() - suffix.size()) : text;
}

std::string_view base_name(std::string_view name, std::string_view fallback) {
  // A name made only of white space counts as empty and gives way to the fallback.
  const std::string_view trimmed = trim_unicode_white_space(name);
  return trimmed.empty() ? trim_unicode_white_space(fallback) : trimmed;
}

// "reaper_osara.ext" is shown as "osara"; a long sentence by its first word.
std::string extension_name(std::string_view id, std::string_view name) {
  std::string_view base = without_suffix(base_name(name, id.substr(4)), ".ext");
  // Only the first underscore cuts, so "reaper_a_b" becomes "a_b". When nothing but white space
  // follows it, the whole base stays.
  if (const std::size_t underscore = base.find('_'); underscore != std::string_view::npos) {
    const std::string_view after = trim_unicode_white_space(base.substr(underscore + 1));
    if (!after.empty()) base = after;
  }
  const auto words = split_white_space(base);
  if (words.size() >= 5) return std::string(words.front());
  return std::string(base);
}

std::string package_name(std::string_view id, std::string_view name) {
  const std::string_view rest = id.substr(4);
  // Without a slash, rfind answers npos, and npos + 1 wraps to 0, so all of `rest` is taken. With
  // an empty name, "pkg:ReaTeam Scripts/Various/rodilab_Color palette.lua" ends up as "rodilab
  // Color palette".
  std::string_view base = base_name(name, rest.substr(rest.rfind('/') + 1));
  // At most one suffix goes: "a.lua.py" becomes "a.lua".
  for (std::string_view suffix : {".jsfx", ".lua", ".eel", ".py", ".reaperthemezip"}) {
    if (ends_with_ascii_nocase(base, suffix)) {
      base = base.substr(0, base.size() - suffix.size());
      break;
    }
  }
  std::string shown(base);
  std::ranges::replace(shown, '_', ' ');
  return shown;
}

bool is_word_char(char32_t c) { return is_letter_or_digit(c); }

// The first "sws" with neither a letter nor a digit on either side.
bool mentions_sws(std::string_view text) {
  for (std::size_t at = text.find("sws"); at != std::string_view::npos;
       at = text.find("sws", at + 1)) {
    if (!is_word_char(char_before(text, at)) && !is_word_char(char_at(text, at + 3))) return true;
  }
  return false;
}

}  // namespace

bool is_recommended_package(std::string_view id) {
  return std::ranges::find(RECOMMENDED_PACKAGE_IDS, id) != RECOMMENDED_PACKAGE_IDS.end();
}

std::string component_display_name(std::string_view id, std::string_view name) {
  // Fixed names come before the prefix rules and ignore `name`; the rules below could shorten
  // "ext:reaper-oss_SWS.ext" to "SWS".
  for (const auto& [fixed_id, shown] : kFixedNames) {
    if (id == fixed_id) return std::string(shown);
  }
  if (id.starts_with("ext:")) return extension_name(id, name);
  if (id.starts_with("pkg:")) return package_name(id, name);
  return std::string(without_suffix(base_name(name, id), ".ext"));
}

bool word_start_match(std::string_view text, std::string_view needle) {
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    // Only the left side is tested: "js api" matches in "js apis" but not in "nodejs api".
    if (!is_word_char(char_before(text, at))) return true;
  }
  return false;
}

std::vector<std::string> mentioned_requirements(const std::optional<std::string>& description) {
  // The searches below use lowercase needles, so they depend on this lowering. A missing
  // description becomes empty text.
  const std::string text = ascii_lower(description.value_or(""));
  std::vector<std::string> ids;
  if (text.find("reaimgui") != std::string::npos) ids.emplace_back(kReaImGui);
  if (text.find("js_reascriptapi") != std::string::npos || word_start_match(text, "js api") ||
      word_start_match(text, "js extension")) {
    ids.emplace_back(kJsApi);
  }
  if (mentions_sws(text)) ids.emplace_back(kSws);
  return ids;
}

CatalogEntry fill_display_fields(CatalogEntry entry) {
  // Run this once per entry, because the shown name replaces its own input: a second pass could
  // turn "a_b" into "b" for an extension.
  entry.name = component_display_name(entry.id, entry.name);
  entry.requires_ = mentioned_requirements(entry.description);
  return entry;
}

}  // namespace orvn
