#include "exec/record_steps.hpp"

#include "exec/files.hpp"
#include "exec/state.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

std::optional<RegSpec> spec_or_none(const std::optional<RegistryEntry>& entry) {
  if (!entry) return std::nullopt;
  return reg_spec_of(*entry);
}

// The pair's own checksum, else the bytes this run placed there, else the file on disk.
std::string checksum_to_record(const FileChecksum& pair, const Install& install,
                               const RunMap& run_map) {
  if (!pair.second.empty()) return pair.second;
  if (const auto placed = run_map.find(pair.first); placed != run_map.end()) return placed->second;
  if (auto path = check_no_link_in_path(install, pair.first)) {
    return file_sha256_hex(*path).value_or("");
  }
  return "";
}

Result<UndoInfo> put_state_entry(const Install& install, const std::string& component_id,
                                 std::optional<nlohmann::json> entry) {
  auto state = load_component_state_for_apply(install);
  if (!state) return fail(std::move(state.error()));
  std::optional<nlohmann::json> previous;
  if (const auto found = state->find(component_id); found != state->end()) {
    previous = std::move(found->second);
    state->erase(found);
  }
  if (entry) state->emplace(component_id, std::move(*entry));
  if (auto saved = save_component_state(install, *state, Durability::RenameOnly); !saved) {
    return fail(std::move(saved.error()));
  }
  return undo::StateRestore{component_id, std::move(previous)};
}

}  // namespace

Result<ReapackRegistry> open_registry_for_writing(const fs::path& resource_dir) {
  auto opened = open_reapack_registry(resource_dir, RegistryAccess::Create);
  if (!opened) return fail(std::move(opened.error()));
  if (!*opened) return fail(CoreError::registry("cannot create registry"));
  if (!(*opened)->writable) {
    return fail(CoreError::registry("registry schema not supported for writing"));
  }
  return std::move(**opened);
}

RegSpec reg_spec_of(const RegistryEntry& entry) {
  return RegSpec{entry.remote, entry.category, entry.package, entry.desc, entry.type,
                 entry.version, entry.author,  entry.flags,   entry.files};
}

Result<UndoInfo> apply_registry_upsert(const step::RegistryUpsert& s, const Install& install) {
  auto registry = open_registry_for_writing(install.resource_dir);
  if (!registry) return fail(std::move(registry.error()));
  auto before = registry_upsert_entry(*registry, s.entry);
  if (!before) return fail(std::move(before.error()));
  auto after = find_registry_entry(*registry, s.entry.remote, s.entry.category, s.entry.package);
  if (!after) return fail(std::move(after.error()));
  return undo::RegistryRestore{spec_or_none(*before), spec_or_none(*after)};
}

Result<UndoInfo> apply_registry_remove(const step::RegistryRemove& s, const Install& install) {
  auto registry = open_registry_for_writing(install.resource_dir);
  if (!registry) return fail(std::move(registry.error()));
  auto removed = registry_remove_entry(*registry, s.remote, s.category, s.package);
  if (!removed) return fail(std::move(removed.error()));
  return undo::RegistryRestore{spec_or_none(*removed), std::nullopt};
}

Result<UndoInfo> apply_state_record(const step::StateRecord& s, const Install& install,
                                    const RunMap& run_map) {
  ComponentState entry{{}, backup_time_text(), s.version};
  for (const FileChecksum& pair : s.files) {
    entry.files.emplace_back(pair.first, checksum_to_record(pair, install, run_map));
  }
  return put_state_entry(install, s.component_id, component_state_json(entry));
}

Result<UndoInfo> apply_state_remove(const step::StateRemove& s, const Install& install) {
  return put_state_entry(install, s.component_id, std::nullopt);
}

}  // namespace orvn
