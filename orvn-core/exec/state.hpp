// The executor's side of state.json (manager/component_state.hpp): the
// entry a state_record step writes, and the load and save of a change.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "exec/files.hpp"
#include "manager/component_state.hpp"
#include "manager/durable_write.hpp"
#include "manager/error.hpp"
#include "manager/install.hpp"
#include "plan/step.hpp"

namespace orvn {

// One entry as the state_record step writes it.
struct ComponentState {
  std::vector<FileChecksum> files;  // in the step's order
  std::string time;                 // RFC 3339 UTC, when the step ran
  std::string version;
  bool operator==(const ComponentState&) const = default;
};

// The entry's JSON object: "files", "time", "version".
nlohmann::json component_state_json(const ComponentState& state);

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
