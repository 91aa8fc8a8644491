#include "exec/execute.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <set>

#include "detect.hpp"
#include "exec/apply_step.hpp"
#include "exec/download_pool.hpp"
#include "exec/files.hpp"
#include "exec/journal_files.hpp"
#include "exec/step_checks.hpp"
#include "exec/step_title.hpp"
#include "manager/durable_write.hpp"
#include "manager/paths.hpp"
#include "manager/timefmt.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> journal_counter{0};

// Fewer downloads are fetched by their own steps.
constexpr std::size_t kPoolThreshold = 4;

// How old a look at the process list may be before a step that edits
// REAPER's files looks again.
constexpr std::chrono::milliseconds kReaperLookAgain{250};

bool is_registry_step(const Step& step) {
  return std::holds_alternative<step::RegistryUpsert>(step) || std::holds_alternative<step::RegistryRemove>(step);
}

// The kinds that edit files REAPER rewrites while it runs.
bool needs_reaper_closed(const Step& step) {
  return std::holds_alternative<step::RunReaperInstaller>(step) ||
         std::holds_alternative<step::IniSet>(step) ||
         std::holds_alternative<step::KbScriptAdd>(step) ||
         std::holds_alternative<step::KbScriptRemove>(step) ||
         std::holds_alternative<step::ReapackRemote>(step);
}

// The kinds whose change the run holds in memory until it flushes: edits of
// the held files, and registry writes inside the run's open transaction.
bool holds_its_change(const Step& step) {
  return std::holds_alternative<step::IniSet>(step) || std::holds_alternative<step::KbScriptAdd>(step) ||
         std::holds_alternative<step::KbScriptRemove>(step) || std::holds_alternative<step::StateRecord>(step) ||
         std::holds_alternative<step::StateRemove>(step) || is_registry_step(step);
}

// The kinds whose change is on disk as soon as it is made rather than at
// the run's end: the installer's files, and reapack.ini, written synced.
bool changes_durably(const Step& step) {
  return std::holds_alternative<step::RunReaperInstaller>(step) || std::holds_alternative<step::ReapackRemote>(step);
}

bool is_recorded(const Step& step) {
  return !std::holds_alternative<step::Download>(step) && !std::holds_alternative<step::Extract>(step);
}

// The folders of a directory, links left out; an unreadable one gives none.
std::vector<std::string> subfolder_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (backup_dir_filter(*it)) names.push_back(it->path().filename().string());
  }
  return names;
}

// A killed run leaves its stage folder behind; runs happen one at a time,
// so every stage folder present when a run starts is an orphan.
void remove_stage_folders(const fs::path& stage_root) {
  std::error_code ec;
  for (const std::string& name : subfolder_names(stage_root)) fs::remove_all(stage_root / name, ec);
}

// Steps that read or write the program folder, which for a portable
// installation holds the edited files: the held edits reach the disk first.
bool reads_the_folder(const Step& step) {
  return std::holds_alternative<step::BackupProgramDir>(step) ||
         std::holds_alternative<step::RunReaperInstaller>(step);
}

class Run {
 public:
  Run(const Plan& plan, const Install& install, HttpClient& client, const ProgressFn& on_progress,
      const RunEnv& env, std::string id)
      : plan_(plan),
        install_(install),
        on_progress_(on_progress),
        env_(env),
        id_(std::move(id)),
        context_{install, client, *env.cancel, work_dir(install) / "stage" / id_,
                 work_dir(install) / "backup" / id_, {}},
        writer_(journal_path(install, id_),
                Journal{id_, utc_now_rfc3339(), install.id, plan.title, {}, false, false, false}) {
    context_.write_ahead = [this](const UndoInfo& undo) -> Status {
      auto written = writer_.write_ahead({AppliedStep{*current_, undo}}, holds_its_change(*current_));
      if (!written || !changes_durably(*current_)) return written;
      // The record and the copies the undo puts back (the program folder's,
      // reapack.ini's) reach the disk before the change does.
      return context_.written.sync();
    };
    context_.written.note(install.resource_dir);
  }

  Result<Journal> go(std::uint32_t keep_backups) {
    download_phase();
    for (std::size_t i = 0; i < plan_.steps.size(); ++i) {
      const Step& step = plan_.steps[i];
      if (env_.cancel->is_set()) return end_early(CoreError::cancelled());
      if (needs_reaper_closed(step)) {
        if (const auto pid = recent_reaper_pid()) return end_early(reaper_running_error(*pid));
      }
      on_progress_({step_title(step), i, plan_.steps.size()});
      if (const auto* d = std::get_if<step::Download>(&step); d && ready_.contains(d->stage)) continue;
      if (must_flush_before(step)) {
        if (auto flushed = flush(); !flushed) return end_early(std::move(flushed.error()));
      }
      if (auto done = run_step(step); !done) return end_early(std::move(done.error()));
      if (env_.after_step) env_.after_step(i);
    }
    if (auto flushed = flush(); !flushed) return end_early(std::move(flushed.error()));
    if (env_.after_step) env_.after_step(plan_.steps.size());
    writer_.flags().complete = true;
    if (auto written = finish(); !written) return fail(std::move(written.error()));
    prune_step_backups(install_, keep_backups, id_);
    on_progress_({"Done", plan_.steps.size(), plan_.steps.size()});
    return writer_.journal();
  }

 private:
  void download_phase() {
    const std::vector<DownloadJob> jobs = download_jobs(plan_.steps);
    if (jobs.size() < kPoolThreshold || !ensure_dir(context_.stage_dir)) return;
    ready_ = download_pool(jobs, context_.stage_dir, context_.client, *env_.cancel, on_progress_,
                           plan_.steps.size());
  }

  // Whether REAPER runs, as seen at most kReaperLookAgain ago: reading the
  // process list for each of thousands of key-map steps would cost most of
  // a run. Nothing is written under a REAPER started meanwhile all the same:
  // the held edits of its files are written only after a fresh look.
  std::optional<std::uint32_t> recent_reaper_pid() {
    const auto now = std::chrono::steady_clock::now();
    if (!reaper_seen_at_ || now - *reaper_seen_at_ >= kReaperLookAgain) {
      reaper_pid_ = running_reaper_pid(install_, env_);
      reaper_seen_at_ = now;
    }
    return reaper_pid_;
  }

  // A step that writes a file the held edits cover, or reads the program folder.
  bool must_flush_before(const Step& step) const {
    if (reads_the_folder(step)) return true;
    const std::string* target = nullptr;
    if (const auto* p = std::get_if<step::PlaceFile>(&step)) target = &p->target;
    if (const auto* r = std::get_if<step::RemoveFile>(&step)) target = &r->target;
    if (!target) return false;
    const auto path = safe_join(install_.resource_dir, *target);
    return path && context_.edits.holds(*path);
  }

  // Applies the step and records it: a step that changed something was
  // written ahead and is settled now; a failed one changed nothing.
  Status run_step(const Step& step) {
    current_ = &step;
    context_.edits.begin_step(writer_.journal().applied.size());
    auto undo = apply_guarded(step);
    if (!undo) {
      writer_.drop_pending();
      return fail(std::move(undo.error()));
    }
    if (!is_recorded(step)) return {};
    if (!writer_.has_pending()) return writer_.record({step, std::move(*undo)});
    if (auto settled = writer_.settle({std::move(*undo)}); !settled) return settled;
    if (is_registry_step(step)) uncommitted_.push_back(writer_.journal().applied.size() - 1);
    return {};
  }

  // A step that throws ends the run like one that fails.
  Result<UndoInfo> apply_guarded(const Step& step) {
    try {
      return apply_step(step, context_);
    } catch (const std::exception& e) {
      return fail(CoreError::other(fmt::format("{}: {}", step_title(step), e.what())));
    } catch (...) {
      return fail(CoreError::other(fmt::format("{}: unexpected failure", step_title(step))));
    }
  }

  // Writes the held edits and commits the registry writes. Steps whose
  // change could not be written did not happen, so the journal forgets
  // them; REAPER started meanwhile keeps its own files from being written
  // under it. A held file another program saved meanwhile gets the run's
  // edits on what it holds now, their records amended in the journal first.
  // Every record is on disk before the first file is replaced and before
  // the commit, which both outlast a power cut: the journal is synced once
  // for them all.
  Status flush() {
    const auto records_on_disk = [this] { return writer_.sync_ahead(); };
    auto flushed = context_.edits.flush(
        [this]() -> Status {
          if (const auto pid = running_reaper_pid(install_, env_)) return fail(reaper_running_error(*pid));
          return {};
        },
        [this](std::size_t index, const UndoInfo& record) { return writer_.amend(index, record); },
        records_on_disk);
    std::vector<std::size_t> unwritten;
    std::optional<CoreError> error;
    if (!flushed) {
      unwritten = std::move(flushed.error().unwritten);
      error = std::move(flushed.error().error);
    }
    if (context_.registry) {
      if (auto committed = commit_registry_run(*context_.registry, records_on_disk); !committed) {
        unwritten.insert(unwritten.end(), uncommitted_.begin(), uncommitted_.end());
        if (!error) error = std::move(committed.error());
      }
    }
    uncommitted_.clear();
    if (auto noted = writer_.flushed(std::move(unwritten)); !noted && !error) error = std::move(noted.error());
    if (error) return fail(std::move(*error));
    return {};
  }

  // Everything the run renamed into place reaches the disk before the
  // journal that describes it, which is flushed itself.
  Status finish() {
    context_.registry.reset();
    if (auto synced = context_.written.sync(); !synced) return synced;
    if (auto written = writer_.write(Durability::Synced); !written) return written;
    std::error_code ec;
    fs::remove_all(context_.stage_dir, ec);
    return {};
  }

  // The journal stays as the run's record, also when no step was recorded:
  // then it is marked undone, so that it is never offered for undo, and the
  // step backups of steps that changed nothing go.
  Result<Journal> end_early(CoreError reason) {
    // What the steps before the stop edited is made, as their records say.
    (void)flush();
    const bool nothing_recorded = writer_.journal().applied.empty();
    if (nothing_recorded) writer_.flags().undone = true;
    if (auto written = finish(); !written) return fail(std::move(written.error()));
    if (nothing_recorded) {
      std::error_code ec;
      fs::remove_all(context_.backup_dir, ec);
    }
    return fail(std::move(reason));
  }

  const Plan& plan_;
  const Install& install_;
  const ProgressFn& on_progress_;
  const RunEnv& env_;
  std::string id_;
  StepContext context_;
  JournalWriter writer_;
  std::set<std::string> ready_;
  const Step* current_ = nullptr;
  std::optional<std::chrono::steady_clock::time_point> reaper_seen_at_;
  std::optional<std::uint32_t> reaper_pid_;
  // The journal indexes of registry steps not yet committed.
  std::vector<std::size_t> uncommitted_;
};

// True when the journal says its backups are gone, or there is no journal
// to say anything; false when one exists that could not be marked.
bool mark_pruned(const fs::path& file) {
  auto bytes = read_file_if_present(file);
  if (!bytes) return false;
  if (!*bytes) return true;
  auto journal = read_journal(**bytes);
  if (!journal) return false;
  if (journal->backup_pruned) return true;
  journal->backup_pruned = true;
  return replace_file_atomically(file, journal_json(*journal)).has_value();
}

}  // namespace

std::optional<std::uint32_t> running_reaper_pid(const Install& install, const RunEnv& env) {
  if (!install.program_dir) return std::nullopt;
  return env.reaper_running ? env.reaper_running(*install.program_dir)
                            : reaper_running_check(*install.program_dir);
}

CoreError reaper_running_error(std::uint32_t pid) {
  return CoreError::reaper_running(fmt::format("pid {}", pid));
}

std::string make_journal_id(std::chrono::system_clock::time_point time, std::uint64_t counter) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(time);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(ms);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{seconds - day};
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{:03}-{:04x}-{:02x}",
                     static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), (ms - seconds).count(),
                     static_cast<unsigned>(::getpid()) & 0xffffu, counter & 0xffu);
}

void prune_step_backups(const Install& install, std::uint32_t keep, std::string_view current) {
  const fs::path root = work_dir(install) / "backup";
  std::vector<std::string> names = subfolder_names(root);
  std::ranges::sort(names, std::greater<>());
  for (std::size_t i = std::min<std::size_t>(keep, names.size()); i < names.size(); ++i) {
    if (names[i] == current) continue;
    if (!mark_pruned(journal_path(install, names[i]))) continue;
    std::error_code ec;
    fs::remove_all(root / names[i], ec);
    if (ec) return;
  }
}

Result<Journal> execute_plan(const Plan& plan, const Install& install, HttpClient& client,
                             const ProgressFn& on_progress,
                             const std::function<void(const std::string&)>& on_journal_id,
                             std::uint32_t keep_backups, const RunEnv& env) {
  if (const auto pid = running_reaper_pid(install, env)) return fail(reaper_running_error(*pid));
  if (auto checked = check_plan_steps(plan, install); !checked) return fail(std::move(checked.error()));
  const auto now = std::chrono::system_clock::now();
  std::string id = make_journal_id(now, journal_counter.fetch_add(1));
  const fs::path stage_root = work_dir(install) / "stage";
  remove_stage_folders(stage_root);
  if (auto made = ensure_dir(stage_root / id); !made) return fail(std::move(made.error()));
  on_journal_id(id);
  Run run(plan, install, client, on_progress, env, std::move(id));
  return run.go(keep_backups);
}

}  // namespace orvn
