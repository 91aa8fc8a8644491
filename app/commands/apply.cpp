// Applying a registered plan: a dry run answers its summary at once; a real
// apply holds the busy slot while the executor runs on this task's thread,
// turns its reports into "progress" events and ends with one "apply_done"
// before the answer. cancel_apply asks a running apply to stop between steps.
#include <fmt/format.h>

#include <iostream>
#include <mutex>

#include "args.hpp"
#include "catalog_gate.hpp"
#include "commands/commands.hpp"
#include "exec/execute.hpp"
#include "guarded.hpp"
#include "manager/folders.hpp"
#include "manager/installs_store.hpp"
#include "manager/settings.hpp"
#include "manager/timefmt.hpp"
#include "net/client.hpp"
#include "operation_records.hpp"
#include "plan_registry.hpp"
#include "records.hpp"

namespace orvn::app::commands {

namespace {

// The journal id the executor reported, read after the run has ended to
// name the journal of a failed apply.
class JournalIdHolder {
 public:
  void store(const std::string& id) {
    std::lock_guard lock(mutex_);
    id_ = id;
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return id_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> id_;
};

// Long plans would flood the log with one line per file: their download
// and install lines are logged every 25th report only.
bool log_progress(const ApplyProgress& report, std::uint64_t call) {
  const bool per_file = report.label.starts_with("Download ") || report.label.starts_with("Install ");
  return !(report.count > 60 && per_file && call % 25 != 0);
}

JournalSummary dry_run_summary(const Plan& plan) {
  return {.canUndo = false,
          .complete = true,
          .id = fmt::format("dry-{}", unix_seconds_now()),
          .installId = plan.install_id,
          .steps = plan.steps.size(),
          .time = utc_now_rfc3339(),
          .title = fmt::format("Dry run: {}", plan.title),
          .undone = false};
}

void put_back(Shared& st, const std::string& plan_id, PlanEntry entry) {
  std::lock_guard lock(st.state_lock);
  st.state.plan_registry.insert_or_assign(plan_id, std::move(entry));
}

std::optional<PlanEntry> take_entry(Shared& st, const std::string& plan_id) {
  std::lock_guard lock(st.state_lock);
  auto node = st.state.plan_registry.extract(plan_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

Result<Journal> apply_task(const CommandEnv& env, const std::string& plan_id,
                           const PlanEntry& entry, JournalIdHolder& holder) {
  const Settings settings = load_settings(manager_data_dir());
  AgentClient client(with_test_options(download_agent(settings.proxy, env.st.approved_hosts()),
                                       env.st.http_test()));
  std::uint64_t calls = 0;
  auto on_progress = [&](const ApplyProgress& report) {
    ++calls;
    env.app.emit("progress", progress_event_json(plan_id, report, log_progress(report, calls)));
  };
  auto on_journal_id = [&](const std::string& id) { holder.store(id); };
  const auto repos_before = current_repo_list();
  auto journal = execute_plan(entry.plan, entry.install, client, on_progress, on_journal_id,
                              settings.keepBackups);
  // Registered once a journal exists, so that the change can be undone from
  // the installation even when the run stopped early.
  if (entry.new_install && (journal || holder.get())) {
    if (auto saved = upsert_install_record(manager_data_dir(), entry.install); !saved) {
      std::cerr << "orvn: could not register installation for undo: " << saved.error().message()
                << '\n';
    }
  }
  // A remote written to reapack.ini, or a new installation, changes the
  // repository list, even when the run stopped early.
  invalidate_catalog_if_changed(env.st, repos_before);
  return journal;
}

}  // namespace

void apply_plan(Request& r, const CommandEnv& env) {
  auto args = read_args(r, required<std::string>("planId"), required<bool>("dryRun"));
  if (!args) return;
  const auto& [plan_id, dry_run] = *args;
  auto entry = take_entry(env.st, plan_id);
  if (!entry) return r.answer(not_found_error("plan"));
  if (dry_run) {
    const JournalSummary summary = dry_run_summary(entry->plan);
    put_back(env.st, plan_id, std::move(*entry));
    env.app.emit("apply_done", apply_done_json(plan_id, std::nullopt, std::nullopt));
    return r.answer(ok_record(summary));
  }
  // Refused before the first download: the other files would be fetched for nothing.
  if (auto refusal = http_only_refusal(entry->plan)) {
    put_back(env.st, plan_id, std::move(*entry));
    return r.answer(ApiError{ApiCode::HostNotAllowed, std::move(*refusal)});
  }
  // A plan shown before offline mode was switched on must not reach the network now.
  if (load_settings(manager_data_dir()).offline && downloads_or_extracts(entry->plan)) {
    put_back(env.st, plan_id, std::move(*entry));
    return r.answer(offline_refusal());
  }
  // Only a plan that sets up a new installation may make its folder.
  auto claim = claim_run(env.st, entry->install, entry->new_install ? FolderUse::MayCreate : FolderUse::MustExist,
                         kPlanRunning);
  if (!claim) {
    put_back(env.st, plan_id, std::move(*entry));
    return r.answer(claim.error());
  }
  process_cancel_flag().clear();
  JournalIdHolder holder;
  auto journal = run_guarded([&] { return apply_task(env, plan_id, *entry, holder); });
  { RunClaim released = std::move(*claim); }
  if (!journal) {
    env.app.emit("apply_done", apply_done_json(plan_id, journal.error(), holder.get()));
    return r.answer(journal.error());
  }
  env.app.emit("apply_done", apply_done_json(plan_id, std::nullopt, journal->id));
  r.answer(ok_record(journal_summary(*journal, is_newest_undoable_journal(entry->install, journal->id))));
}

void cancel_apply(Request& r, const CommandEnv&) {
  if (!read_args(r)) return;
  process_cancel_flag().set();
  r.answer(ok_null());
}

}  // namespace orvn::app::commands
