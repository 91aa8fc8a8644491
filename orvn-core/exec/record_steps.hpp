// The steps that record what is installed: entries of ReaPack's registry,
// so ReaPack inside REAPER lists what this program installed, and the
// program's own component state. Their undo records hold the entry before.
#pragma once

#include <filesystem>

#include "exec/apply_step.hpp"
#include "registry/reapack_registry.hpp"

namespace orvn {

// The registry of the resource folder, made with ReaPack's schema when it is
// missing; Registry "cannot create registry", "the ReaPack registry is in use
// by another program" or "registry schema not supported for writing" when no
// write can go through.
Result<ReapackRegistry> open_registry_for_writing(const std::filesystem::path& resource_dir);

// A registry entry as a step writes it, without its database id.
RegSpec reg_spec_of(const RegistryEntry& entry);

// The registry steps write through the run's one connection, each a
// savepoint of the run's transaction, which the run commits when it
// flushes; the state steps edit the run's held state.
Result<UndoInfo> apply_registry_upsert(const step::RegistryUpsert& s, StepContext& context);
Result<UndoInfo> apply_registry_remove(const step::RegistryRemove& s, StepContext& context);
Result<UndoInfo> apply_state_record(const step::StateRecord& s, StepContext& context);
Result<UndoInfo> apply_state_remove(const step::StateRemove& s, StepContext& context);

}  // namespace orvn
