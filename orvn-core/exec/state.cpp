#include "exec/state.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "exec/files.hpp"
#include "json/json.hpp"
#include "manager/durable_write.hpp"
#include "manager/paths.hpp"
#include "manager/timefmt.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

fs::path with_suffix(const fs::path& file, std::string_view suffix) {
  fs::path out = file;
  out += suffix;
  return out;
}

// The time text without its colons, which some file systems refuse in names.
std::string quarantine_stamp() {
  std::string stamp = utc_now_rfc3339();
  std::erase(stamp, ':');
  return stamp;
}

}  // namespace

nlohmann::json component_state_json(const ComponentState& state) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& [target, sha256] : state.files) files.push_back({target, sha256});
  return {{"files", std::move(files)}, {"time", state.time}, {"version", state.version}};
}

Result<ComponentStateMap> load_component_state_for_apply(const Install& install) {
  const fs::path file = component_state_path(install);
  auto bytes = read_file_if_present(file);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!*bytes) return ComponentStateMap{};
  if (auto state = parse_component_state(**bytes)) return std::move(*state);
  // Best effort: a file that stays is overwritten by the next save.
  (void)move_aside_damaged(file, quarantine_stamp());
  return ComponentStateMap{};
}

std::string component_state_text(const ComponentStateMap& state) { return json::to_pretty(state); }

Status save_component_state(const Install& install, const ComponentStateMap& state,
                            Durability durability) {
  const fs::path file = component_state_path(install);
  const FileWrite how{durability};
  // Through a replacement too, so a link planted at the copy's name is replaced, not followed.
  if (auto previous = read_file_if_present(file); previous && *previous) {
    (void)replace_file_atomically(with_suffix(file, ".bak"), **previous, how);
  }
  return replace_file_atomically(file, component_state_text(state), how);
}

}  // namespace orvn
