// The program's own record of what it installed into an installation:
// Orvenast/state.json in the resource folder, one entry per component id.
//
// Entries are kept as the JSON they are, unchecked: a load and a save hand
// back every entry unchanged, whatever an older or newer build wrote there.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "exec/files.hpp"
#include "manager/durable_write.hpp"
#include "manager/error.hpp"
#include "manager/install.hpp"
#include "plan/step.hpp"

namespace orvn {

// Component id to entry, keys in byte order (the order of the file).
using ComponentStateMap = std::map<std::string, nlohmann::json>;

// One entry as the state_record step writes it.
struct ComponentState {
  std::vector<FileChecksum> files;  // in the step's order
  std::string time;                 // RFC 3339 UTC, when the step ran
  std::string version;
  bool operator==(const ComponentState&) const = default;
};

// The entry's JSON object: "files", "time", "version".
nlohmann::json component_state_json(const ComponentState& state);

// The target paths an entry records: the first text of each "files" pair.
// Elements that are no such pair are passed over, and an entry without a
// "files" array records none.
std::vector<std::string> recorded_files(const nlohmann::json& entry);

// <resource folder>/Orvenast/state.json
std::filesystem::path component_state_path(const Install& install);

// For the views and the planner: a missing, unreadable or damaged file is
// the empty state. Creates and changes nothing.
ComponentStateMap load_component_state(const Install& install);

// For a change that will save the state again: a missing file is the empty
// state, another read failure an Io error; a file that is not a JSON object
// is moved aside as "state.json.corrupt-<stamp>" (keeping what it held) and
// the empty state is used.
Result<ComponentStateMap> load_component_state_for_apply(const Install& install);

// Keeps the file being replaced as "state.json.bak" (best effort), then
// replaces state.json atomically.
Status save_component_state(const Install& install, const ComponentStateMap& state,
                            Durability durability = Durability::Synced);

// The file's text: pretty JSON, two-space indent, no final line end; "{}" when empty.
std::string component_state_text(const ComponentStateMap& state);

}  // namespace orvn
