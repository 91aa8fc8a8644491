// A plan of N downloaded files placed into a resource folder, run through
// the executor against a loopback TLS server, with the time split into the
// downloads, the file steps, the journal writes (replayed alone, with the
// bytes they write) and the closing syncfs; then the undo of the run. Also the journal writes alone
// for a run of M recorded steps.
//
//   bench_apply --ca CA --connect-to HOST:443:127.0.0.1:PORT --host HOST
//               --files N --res FOLDER --served FOLDER
//   bench_apply --journal-steps M --res FOLDER
//
// The served root must hold f/00000.bin … f/<N-1>.bin; FOLDER must not exist.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "exec/apply_step.hpp"
#include "exec/execute.hpp"
#include "exec/files.hpp"
#include "exec/journal_files.hpp"
#include "exec/undo.hpp"
#include "manager/durable_write.hpp"
#include "net/client.hpp"
#include "net/http.hpp"

namespace {

using namespace orvn;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Replay {
  double seconds = 0;
  std::uint64_t bytes = 0;
};

// The journal writes a run makes: one record after every recorded step.
Replay replay_journal(const std::vector<AppliedStep>& applied, const std::filesystem::path& file) {
  JournalWriter writer(file, Journal{"20260101-000000-000-0000-00", "", "p-bench", "bench", {}});
  Replay r;
  const auto start = Clock::now();
  for (const AppliedStep& a : applied) {
    if (!writer.record(a)) std::abort();
  }
  r.seconds = seconds_since(start);
  r.bytes = writer.bytes_written();
  return r;
}

std::vector<AppliedStep> synthetic_steps(std::size_t n) {
  std::vector<AppliedStep> steps;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string target = fmt::format("Scripts/ReaTeam Scripts/Various/Package {:05}.lua", i);
    const std::string digest = fmt::format("{:064x}", i * 2654435761u);
    steps.push_back({step::PlaceFile{fmt::format("{:05}.lua", i), target, digest},
                     undo::RestoreBackup{target, "/home/user/.config/REAPER/Orvenast/backup/x/files/" + target, digest}});
  }
  return steps;
}

}  // namespace

int main(int argc, char** argv) {
  HttpTestOptions test;
  std::string host;
  std::size_t files = 0, journal_steps = 0;
  std::filesystem::path res, served;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--ca") test.ca_file = v;
    else if (a == "--connect-to") test.connect_to.push_back(v);
    else if (a == "--host") host = v;
    else if (a == "--files") files = std::stoul(v);
    else if (a == "--res") res = v;
    else if (a == "--served") served = v;
    else if (a == "--journal-steps") journal_steps = std::stoul(v);
  }
  if (journal_steps > 0) {
    const Replay r = replay_journal(synthetic_steps(journal_steps), res / "journal.json");
    std::printf("journal writes alone, %zu recorded steps: %.2f s, %.1f MB written\n", journal_steps, r.seconds,
                static_cast<double>(r.bytes) / 1e6);
    return 0;
  }
  Plan plan = new_plan("p-bench", "bench");
  for (std::size_t i = 0; i < files; ++i) {
    plan.steps.push_back(step::Download{fmt::format("https://{}/f/{:05}.bin", host, i), std::nullopt,
                                        fmt::format("{:05}.bin", i), {}});
  }
  for (std::size_t i = 0; i < files; ++i) {
    plan.steps.push_back(step::PlaceFile{fmt::format("{:05}.bin", i), fmt::format("Data/{:05}.bin", i), ""});
  }
  Install install{.id = "p-bench", .resource_dir = res};
  AgentClient client(with_test_options(download_agent("", {}), test));
  const auto start = Clock::now();
  double downloads = 0, places = 0, last = 0, done = 0;
  const std::uint64_t count = plan.steps.size();
  auto journal = execute_plan(
      plan, install, client,
      [&](const ApplyProgress& p) {
        const double now = seconds_since(start);
        if (p.label.starts_with("Downloading ")) return;
        if (p.index == 0) downloads = now;
        if (p.index == files) places = now;
        if (p.index + 1 == count) last = now;
        if (p.index == count) done = now;
      },
      [](const std::string&) {}, 10, RunEnv{&process_cancel_flag(), [](const std::filesystem::path&) {
                                               return std::optional<std::uint32_t>();
                                             }});
  if (!journal) {
    std::fprintf(stderr, "%s\n", journal.error().message().c_str());
    return 1;
  }
  const Replay r = replay_journal(journal->applied, res / "Orvenast/replay.json");
  std::printf("whole run %.3f s\n", done);
  std::printf("  downloads (pool) %.3f s, skipped download steps %.3f s\n", downloads, places - downloads);
  std::printf("  file steps with their journal writes %.3f s\n", last - places);
  std::printf("  end: last step, syncfs, flushed journal, stage removal %.3f s\n", done - last);
  std::printf("journal writes replayed alone: %.3f s, %.1f MB written\n", r.seconds,
              static_cast<double>(r.bytes) / 1e6);
  std::printf("file steps without the journal: %.3f s\n", last - places - r.seconds);

  // The place steps alone, once more into a fresh folder, from the served files as the stage.
  Install again{.id = "p-bench", .resource_dir = res / "again"};
  CancelFlag never;
  StepContext context{again, client, never, served, res / "again-backup", {}};
  const auto steps_start = Clock::now();
  for (std::size_t i = files; i < plan.steps.size(); ++i) {
    if (!apply_step(plan.steps[i], context)) std::abort();
  }
  const double alone = seconds_since(steps_start);
  const auto sync_start = Clock::now();
  (void)sync_file_system(res);
  std::printf("file steps alone, apply_step only: %.3f s; then syncfs %.3f s\n", alone, seconds_since(sync_start));

  const auto undo_start = Clock::now();
  auto undone = undo_last_change(*journal, install);
  if (!undone || !undone->skipped.empty()) std::abort();
  std::printf("undo of the run: %.3f s (%llu records)\n", seconds_since(undo_start),
              static_cast<unsigned long long>(undone->reverted));
  return 0;
}
