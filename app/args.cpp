/*
 * Resolves the name given for an enumeration argument and words the refusals for arguments that
 * cannot be read. read_choice_index returns a position in the caller's name list, which
 * read_choice uses to pick the enum value, so both lists must share one order. Errors are plain
 * reasons until read_args wraps them with refusal_text.
 */
#include "args.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace orvn::app {

std::string refusal_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string choice_expected(std::span<const std::string_view> names) {
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string list = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i)
    list += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  return list;
}

std::expected<std::size_t, std::string> read_choice_index(const json::Value& value,
                                                          std::span<const std::string_view> names) {
  const json::Value* unit = nullptr;
  std::string_view name;
  if (value.is_string()) {
    name = value.string;
  } else if (value.is_object()) {
    // Arguments from parse_args have unique keys by now, so a name written twice in the object
    // counts once here.
    if (value.members.size() != 1) return json::invalid_value(value, "map with a single key");
    name = value.members.front().key;
    unit = &value.members.front().value;
  } else {
    return json::invalid_type(value, "string or map");
  }
  const auto found = std::ranges::find(names, name);
  if (found == names.end()) {
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected {}", name, choice_expected(names)));
  }
  // Checked after the name, so {"bad":1} is refused for its unknown name. A plain string leaves
  // `unit` null and skips this test.
  if (unit && !unit->is_null()) return json::invalid_type(*unit, "unit");
  return static_cast<std::size_t>(found - names.begin());
}

std::string json_text(const json::Value& value) {
  return json::dump_compact(json::write_value(*json::read_value<nlohmann::json>(value)));
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

}  // namespace orvn::app
