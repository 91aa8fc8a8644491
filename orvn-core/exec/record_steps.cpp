/*
 * Carries out the four recording steps of a run and answers each with the undo record that holds
 * what stood there before. Registry steps share one connection kept in the step context: the first
 * one opens it, and each makes sure the run's transaction has begun before it writes. State steps
 * edit the held component state through the context instead. Both routes get a write-ahead
 * callback along with the change, so the undo record is made from the old value as part of the
 * edit itself.
 */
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
  // A path that fails the link check, or a file that cannot be hashed, gives an empty checksum;
  // the step still succeeds.
  if (auto path = check_no_link_in_path(install, pair.first)) {
    return file_sha256_hex(*path).value_or("");
  }
  return "";
}

// Sets the component's entry, or erases it when `entry` is empty. An empty previous entry in the
// undo record means the component had none, and erasing an absent one changes nothing.
Result<UndoInfo> put_state_entry(StepContext& context, const std::string& component_id,
                                 std::optional<nlohmann::json> entry) {
  // The first function only reads the state and copies the old entry out; the second makes the
  // change.
  HeldEdit<ComponentStateMap> edit{
      [component_id](const ComponentStateMap& state) -> UndoInfo {
        std::optional<nlohmann::json> previous;
        if (const auto found = state.find(component_id); found != state.end()) previous = found->second;
        return undo::StateRestore{component_id, std::move(previous)};
      },
      [component_id, entry = std::move(entry)](ComponentStateMap& state) {
        if (entry) state[component_id] = *entry;
        else state.erase(component_id);
      }};
  return context.edits.edit_state(std::move(edit), context.write_ahead);
}

// The run's registry connection, opened by its first registry step, and
// its transaction, begun again by the first registry step after a flush.
Result<ReapackRegistry*> run_registry(StepContext& context) {
  if (!context.registry) {
    auto opened = open_registry_for_writing(context.install.resource_dir);
    if (!opened) return fail(std::move(opened.error()));
    context.registry = std::move(*opened);
  }
  if (auto begun = begin_registry_run(*context.registry); !begun) return fail(std::move(begun.error()));
  // The pointer leads into the context, so it holds only while the context keeps this connection.
  return &*context.registry;
}

// Writes the step's undo record ahead of the registry's commit, and keeps
// the entry as the write left it.
RegistryCommit registry_write_ahead(const StepContext& context, std::optional<RegistryEntry>& after) {
  // The callback keeps references to `context` and `after`, so both must outlive the registry call
  // it is passed to.
  return [&](const std::optional<RegistryEntry>& before, const std::optional<RegistryEntry>& now) {
    after = now;
    return context.before_change(undo::RegistryRestore{spec_or_none(before), spec_or_none(now)});
  };
}

}  // namespace

Result<ReapackRegistry> open_registry_for_writing(const fs::path& resource_dir) {
  auto opened = open_reapack_registry(resource_dir, RegistryAccess::Create);
  if (!opened) return fail(std::move(opened.error()));
  // Opening can succeed and still give no registry, so the result and the optional inside it are
  // checked separately.
  if (!*opened) return fail(CoreError::registry("cannot create registry"));
  if (!(*opened)->writable) {
    return fail(CoreError::registry((*opened)->in_use
                                        ? std::string(kRegistryInUse)
                                        : "registry schema not supported for writing"));
  }
  return std::move(**opened);
}

RegSpec reg_spec_of(const RegistryEntry& entry) {
  return RegSpec{entry.remote, entry.category, entry.package, entry.desc, entry.type,
                 entry.version, entry.author,  entry.flags,   entry.files};
}

Result<UndoInfo> apply_registry_upsert(const step::RegistryUpsert& s, StepContext& context) {
  auto registry = run_registry(context);
  if (!registry) return fail(std::move(registry.error()));
  std::optional<RegistryEntry> after;
  auto before = registry_upsert_entry(**registry, s.entry, registry_write_ahead(context, after));
  if (!before) return fail(std::move(before.error()));
  // `after` is filled by the callback during the upsert, so it is read only once that call has
  // succeeded.
  return undo::RegistryRestore{spec_or_none(*before), spec_or_none(after)};
}

Result<UndoInfo> apply_registry_remove(const step::RegistryRemove& s, StepContext& context) {
  auto registry = run_registry(context);
  if (!registry) return fail(std::move(registry.error()));
  std::optional<RegistryEntry> after;
  auto removed =
      registry_remove_entry(**registry, s.remote, s.category, s.package, registry_write_ahead(context, after));
  if (!removed) return fail(std::move(removed.error()));
  // Nothing stands after a removal, so the callback's `after` is not used here.
  return undo::RegistryRestore{spec_or_none(*removed), std::nullopt};
}

Result<UndoInfo> apply_state_record(const step::StateRecord& s, StepContext& context) {
  ComponentState entry{{}, backup_time_text(), s.version};
  for (const FileChecksum& pair : s.files) {
    // A pair ("a.lua", "") takes the run map's checksum for "a.lua" if there is one; a pair with
    // its own checksum keeps it.
    entry.files.emplace_back(pair.first, checksum_to_record(pair, context.install, context.run_map));
  }
  // The new entry replaces the old one whole, so files listed only in the old entry drop out.
  return put_state_entry(context, s.component_id, component_state_json(entry));
}

Result<UndoInfo> apply_state_remove(const step::StateRemove& s, StepContext& context) {
  return put_state_entry(context, s.component_id, std::nullopt);
}

}  // namespace orvn
