/*
 * Registers computed plans with their pre-flight and guards the single slot for long operations. A
 * plan gets its number, view and registry entry under one hold of state_lock, and the view carries
 * the first reason that blocks it. A long operation claims the slot inside this process and then
 * the installation's lock against other processes; both are guards that release on destruction, so
 * an early return or an exception frees them.
 */
#include "plan_registry.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>

#include "detect.hpp"
#include "manager/folders.hpp"
#include "manager/settings.hpp"
#include "net/hosts.hpp"

namespace orvn::app {

bool downloads_or_extracts(const Plan& plan) {
  return std::ranges::any_of(plan.steps, [](const Step& s) {
    return std::holds_alternative<step::Download>(s) || std::holds_alternative<step::Extract>(s);
  });
}

std::optional<std::string> http_only_refusal(const Plan& plan) {
  if (plan.http_only.empty()) return std::nullopt;
  std::vector<std::string> sentences;
  for (const std::string& name : plan.http_only) {
    sentences.push_back(
        fmt::format("{} is offered only over http and cannot be downloaded.", name));
  }
  return fmt::format("{}", fmt::join(sentences, " "));
}

namespace {

// The order decides which message the user sees, since only the first match is reported. The
// unapproved hosts come last: approving them helps only when nothing else stands in the way.
std::optional<std::string> blocked_reason(const Plan& plan, const Install& install,
                                          const std::vector<std::string>& unapproved) {
  // First, since no wait and no setting ever lifts it.
  if (auto refusal = http_only_refusal(plan)) return refusal;
  // An installation without a program folder skips the process check.
  if (install.program_dir) {
    if (const auto pid = reaper_running_check(*install.program_dir)) {
      return fmt::format("REAPER is running (pid {}). Close it first.", *pid);
    }
  }
  // A plan that only changes local files passes even in offline mode.
  if (load_settings(manager_data_dir()).offline && downloads_or_extracts(plan)) {
    return "Offline mode is on.";
  }
  if (!unapproved.empty()) {
    return fmt::format("Downloads from {} are not approved yet. Approve the host to continue.",
                       fmt::join(unapproved, ", "));
  }
  return std::nullopt;
}

}  // namespace

PlanView plan_preflight(const std::string& plan_id, const Plan& plan, const Install& install,
                        const ApprovedHosts& approved) {
  PlanView view = plan_view(plan_id, plan);
  for (const std::string& host : plan.hosts) {
    if (!host_allowlist_check(host, approved)) view.unapprovedHosts.push_back(host);
  }
  // Has to follow the loop above, which fills the host list this reason is built from.
  view.blocked = blocked_reason(plan, install, view.unapprovedHosts);
  return view;
}

PlanView register_plan(Shared& st, Plan plan, Install install, bool new_install) {
  // Fetched before state_lock is taken; the pre-flight then works on this copy and needs nothing
  // from the shared state.
  const ApprovedHosts approved = st.approved_hosts();
  std::lock_guard lock(st.state_lock);
  const std::string id = fmt::format("p{}", ++st.state.next_plan);
  // Reads plan and install, so it must come before both are moved into the registry entry below.
  PlanView view = plan_preflight(id, plan, install, approved);
  st.state.plan_registry.insert_or_assign(
      id, PlanEntry{std::move(plan), std::move(install), new_install});
  return view;
}

BusySlot::~BusySlot() {
  // A moved-from guard holds null and must leave the slot alone, or the move would empty it while
  // the operation still runs.
  if (st_ == nullptr) return;
  std::lock_guard lock(st_->state_lock);
  st_->state.running_operation.reset();
}

std::expected<BusySlot, ApiError> claim_busy_slot(Shared& st, std::string_view name,
                                                  std::string_view refusal) {
  std::lock_guard lock(st.state_lock);
  if (st.state.running_operation) {
    return std::unexpected(ApiError{ApiCode::Unsupported, std::string(refusal)});
  }
  st.state.running_operation = std::string(name);
  // The temporary is moved into the result and destroyed while state_lock is still held. Its
  // pointer is null by then, so its destructor does not take the lock a second time.
  return BusySlot(st);
}

std::expected<RunLock, ApiError> lock_run(const Install& install, FolderUse use, std::string_view refusal) {
  auto lock = lock_installation(install, use);
  if (!lock) return std::unexpected(to_api_error(lock.error()));
  // Two layers: the outer one carries a failure to lock, the inner one is empty when another
  // process holds the lock.
  if (!*lock) return std::unexpected(ApiError{ApiCode::Unsupported, std::string(refusal)});
  return std::move(**lock);
}

std::expected<RunClaim, ApiError> claim_run(Shared& st, const Install& install, FolderUse use,
                                            std::string_view refusal) {
  auto slot = claim_busy_slot(st, install.id, refusal);
  if (!slot) return std::unexpected(std::move(slot.error()));
  auto lock = lock_run(install, use, refusal);
  // Returning here destroys the slot guard, so a refused run lock leaves the busy slot empty
  // again.
  if (!lock) return std::unexpected(std::move(lock.error()));
  return RunClaim{std::move(*slot), std::move(*lock)};
}

}  // namespace orvn::app
