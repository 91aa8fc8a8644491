/*
 * Reads the component record leniently: a load builds the path, reads the bytes and parses them,
 * and a failure on the way ends as an empty map. Since entries are kept unchecked, their shape is
 * tested only when the paths are taken out of one.
 */
#include "manager/component_state.hpp"

#include "json/json.hpp"
#include "manager/paths.hpp"

namespace orvn {

namespace fs = std::filesystem;

std::vector<std::string> recorded_files(const nlohmann::json& entry) {
  std::vector<std::string> paths;
  if (!entry.is_object()) return paths;
  const auto files = entry.find("files");
  if (files == entry.end() || !files->is_array()) return paths;
  for (const nlohmann::json& pair : *files) {
    // The emptiness test must come before front(), which is undefined on an empty array. For
    // example [["a.lua", "x"], [], 7] gives only "a.lua".
    if (pair.is_array() && !pair.empty() && pair.front().is_string()) {
      paths.push_back(pair.front().get<std::string>());
    }
  }
  return paths;
}

fs::path component_state_path(const Install& install) {
  return install.resource_dir / "Orvenast" / "state.json";
}

std::optional<ComponentStateMap> parse_component_state(std::string_view text) {
  auto state = json::from_text<ComponentStateMap>(text);
  if (!state) return std::nullopt;
  return std::move(*state);
}

ComponentStateMap load_component_state(const Install& install) {
  auto bytes = read_file_if_present(component_state_path(install));
  if (!bytes || !*bytes) return {};
  return parse_component_state(**bytes).value_or(ComponentStateMap{});
}

}  // namespace orvn
