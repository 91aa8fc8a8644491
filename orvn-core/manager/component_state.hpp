// The program's own record of what it installed into an installation:
// Orvenast/state.json in the resource folder, one entry per component id,
// as everything but the executor reads it. The executor's writing of it is
// exec/state.hpp.
//
// Entries are kept as the JSON they are, unchecked: a load and a save hand
// back every entry unchanged, whatever an older or newer build wrote there.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/install.hpp"

namespace orvn {

// Component id to entry, keys in byte order (the order of the file).
using ComponentStateMap = std::map<std::string, nlohmann::json>;

// The target paths an entry records: the first text of each "files" pair.
// Elements that are no such pair are passed over, and an entry without a
// "files" array records none.
std::vector<std::string> recorded_files(const nlohmann::json& entry);

// <resource folder>/Orvenast/state.json
std::filesystem::path component_state_path(const Install& install);

// The file's text as entries; nothing when it is not a JSON object.
std::optional<ComponentStateMap> parse_component_state(std::string_view text);

// For the views and the planner: a missing, unreadable or damaged file is
// the empty state. Creates and changes nothing.
ComponentStateMap load_component_state(const Install& install);

}  // namespace orvn
