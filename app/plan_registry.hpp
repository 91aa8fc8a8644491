// The computed plans of this run and the one slot for a long operation.
//
// Every plan command ends in register_plan, which numbers the plan ("p1",
// "p2", ... per process), runs its pre-flight and stores it in
// SharedState::plan_registry beside the installation it changes. The
// pre-flight tells the pages whether the plan can be applied now; it is run
// again by approve_plan_hosts, and applying checks the installation anew on
// its own.
//
// The busy slot (SharedState::running_operation) lets one apply, undo,
// backup or restore run at a time, whatever the installation:
//
//   auto slot = claim_busy_slot(st, install.id, kPlanRunning);
//   if (!slot) return r.answer(slot.error());
//   ... the long operation ...
//   // the slot is emptied when `slot` goes, however the operation ended
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api_error.hpp"
#include "exec/run_lock.hpp"
#include "plan_view.hpp"
#include "shared.hpp"

namespace orvn::app {

// Numbers the plan, runs its pre-flight and stores it, all under one hold of
// state_lock: ids follow the order of registration and no command finds the
// plan before its view exists. `new_install` is true only for a plan that
// sets up a new installation (`install` is then the record it will get).
PlanView register_plan(Shared& st, Plan plan, Install install, bool new_install);

// The view with "blocked" and "unapprovedHosts": a component offered only
// over http, else a REAPER of the installation's program folder running
// (from a fresh process list), else offline mode with a download or extract
// step (settings read now), else the download hosts neither built in nor in
// `approved`. Never fails.
PlanView plan_preflight(const std::string& plan_id, const Plan& plan, const Install& install,
                        const ApprovedHosts& approved);

// Whether the plan needs the network: a download or extract step.
bool downloads_or_extracts(const Plan& plan);

// Why the plan can never be applied: it names components offered only over
// http, one sentence each. None for any other plan.
std::optional<std::string> http_only_refusal(const Plan& plan);

// The refusals of a claimed slot: apply and undo use the first, backup and
// restore the second.
inline constexpr std::string_view kPlanRunning = "another plan is already running";
inline constexpr std::string_view kPlanOrBackupRunning = "another plan or backup is already running";

// Holds the busy slot; its destructor empties the slot under state_lock.
// Move it into the task that runs the operation so the slot lasts as long
// as the operation, and no longer.
class BusySlot {
 public:
  BusySlot(BusySlot&& other) noexcept : st_(std::exchange(other.st_, nullptr)) {}
  BusySlot& operator=(BusySlot&&) = delete;
  BusySlot(const BusySlot&) = delete;
  ~BusySlot();

 private:
  friend std::expected<BusySlot, ApiError> claim_busy_slot(Shared&, std::string_view,
                                                           std::string_view);
  explicit BusySlot(Shared& st) : st_(&st) {}
  Shared* st_;
};

// Fills the empty slot with `name` (an installation id) and hands back its
// guard, testing and filling within one hold of state_lock; a full slot is
// left as it is and answers code "unsupported" with `refusal`.
std::expected<BusySlot, ApiError> claim_busy_slot(Shared& st, std::string_view name,
                                                  std::string_view refusal = kPlanOrBackupRunning);

// The installation's run lock, which keeps a run of another process (the
// window beside orvn-cmd) off the same installation: held by another
// process, it answers `refusal`, the refusal of a full slot. A folder that
// must exist and does not answers that error; nothing is made.
std::expected<RunLock, ApiError> lock_run(const Install& install, FolderUse use, std::string_view refusal);

// The busy slot, then the run lock.
struct RunClaim {
  BusySlot slot;
  RunLock lock;
};
std::expected<RunClaim, ApiError> claim_run(Shared& st, const Install& install, FolderUse use,
                                            std::string_view refusal);

}  // namespace orvn::app
