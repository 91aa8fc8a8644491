// A long run killed at random instants: whatever moment the kill comes, the
// journal parses and every target holds its old bytes or its new ones.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <thread>

#include "exec/execute.hpp"
#include "exec/journal_files.hpp"
#include "exec/undo.hpp"
#include "support/fake_http.hpp"
#include "support/kill_trials.hpp"
#include <fmt/ranges.h>
#include "support/testutil.hpp"

namespace orvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

constexpr std::size_t kSteps = 2000;
constexpr std::size_t kFiles = 10;

std::string old_bytes(std::size_t i) { return fmt::format("old {}\n", i); }
std::string new_bytes(std::size_t i) { return fmt::format("new {}\n", i % kFiles); }
std::string target(std::size_t i) { return fmt::format("Scripts/T/{:04}.lua", i); }

Plan long_plan(test::FakeHttp& http) {
  Plan plan = new_plan("p-test", "long");
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::string url = fmt::format("https://gitlab.com/f/{}", i);
    http.serve(url, new_bytes(i));
    plan.steps.push_back(step::Download{url, std::nullopt, fmt::format("{}.lua", i), {}});
  }
  for (std::size_t i = 0; plan.steps.size() < kSteps; ++i) {
    plan.steps.push_back(step::PlaceFile{fmt::format("{}.lua", i % kFiles), target(i), ""});
  }
  return plan;
}

// A fresh folder with the file each place step of the plan replaces.
void fill_with_old_files(const fs::path& res) {
  fs::remove_all(res);
  for (std::size_t i = 0; i < kSteps - kFiles; ++i) write_file(res / target(i), old_bytes(i));
}

// Runs the plan in a child; kills it after `after` unless it is null.
int run_child(const Install& install, std::optional<std::chrono::microseconds> after) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    test::FakeHttp http;
    const Plan plan = long_plan(http);
    CancelFlag cancel;
    RunEnv env{&cancel, [](const fs::path&) { return std::optional<std::uint32_t>(); }};
    auto journal = execute_plan(plan, install, http, [](const ApplyProgress&) {},
                                [](const std::string&) {}, 10, env);
    ::_exit(journal ? 0 : 1);
  }
  if (after) {
    std::this_thread::sleep_for(*after);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// /dev/shm where the machine has it, else the temporary folder in use.
std::optional<std::string> memory_folder() {
  if (fs::is_directory("/dev/shm")) return "/dev/shm";
  if (const char* tmp = std::getenv("TMPDIR")) return tmp;
  return std::nullopt;
}

class LongRun : public ::testing::Test {
 protected:
  // A kill leaves the page cache as it was, so memory-backed files show the
  // same as a disk would, four times faster.
  test::ScopedEnv in_memory{"TMPDIR", memory_folder()};
  test::TempDir dir;
  Install install{.id = "p-test", .resource_dir = dir / "res"};
  const std::size_t places = kSteps - kFiles;
};

TEST_F(LongRun, KilledRunLeavesAJournalThatParsesAndWholeFiles) {
  const auto fresh = [&] { fill_with_old_files(install.resource_dir); };
  fresh();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(run_child(install, std::nullopt), 0);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  std::mt19937 random(20261216);
  std::uniform_int_distribution<std::int64_t> instant(0, whole.count());
  for (int kill = 0; kill < 50; ++kill) {
    SCOPED_TRACE(kill);
    fresh();
    run_child(install, std::chrono::microseconds(instant(random)));
    const fs::path journals = install.resource_dir / "Orvenast/journal";
    std::size_t recorded = 0;
    std::size_t settled = 0;
    if (fs::exists(journals)) {
      for (const auto& e : fs::directory_iterator(journals)) {
        if (e.path().extension() != ".json") continue;
        // The journal with its side file, as every reader folds them.
        const auto journal = load_journal_file(e.path());
        ASSERT_TRUE(journal) << e.path();
        recorded = journal->applied.size();
        settled = journal->pending_from.value_or(recorded);
      }
    }
    for (std::size_t i = 0; i < places; ++i) {
      const std::string bytes = read_file(install.resource_dir / target(i));
      ASSERT_TRUE(bytes == old_bytes(i) || bytes == new_bytes(i)) << target(i) << ": " << bytes;
      // Every settled step has happened; one written ahead may have.
      if (i < settled) {
        ASSERT_EQ(bytes, new_bytes(i)) << target(i);
      }
      // No step changed anything before the journal listed it.
      if (i >= recorded) {
        ASSERT_EQ(bytes, old_bytes(i)) << target(i);
      }
    }
  }
}

// An undo of the whole run killed at a random instant, then tried again:
// the second try finishes the work and the folder is as it was.
TEST_F(LongRun, KilledUndoIsFinishedByARetry) {
  RunEnv env{nullptr, [](const fs::path&) { return std::optional<std::uint32_t>(); }};
  CancelFlag cancel;
  env.cancel = &cancel;
  std::mt19937 random(1216);
  int interrupted = 0;
  for (int kill = 0; kill < 5; ++kill) {
    SCOPED_TRACE(kill);
    fill_with_old_files(install.resource_dir);
    ASSERT_EQ(run_child(install, std::nullopt), 0);
    const std::vector<Journal> journals = load_journals(install);
    ASSERT_EQ(journals.size(), 1u);
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(undo_last_change(journals[0], install, env) ? 0 : 1);
    // Undoing 1,990 files takes a fraction of a second here; a kill within it.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 150000)(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const Journal left = load_journals(install).at(0);
    if (left.undone) continue;  // the kill came after the end
    ++interrupted;
    auto retried = undo_last_change(left, install, env);
    ASSERT_TRUE(retried) << retried.error().message();
    EXPECT_EQ(retried->skipped, std::vector<std::string>{});
    EXPECT_TRUE(load_journals(install).at(0).undone);
    for (std::size_t i = 0; i < places; ++i) {
      ASSERT_EQ(read_file(install.resource_dir / target(i)), old_bytes(i)) << target(i);
    }
  }
  std::printf("undos killed before their end: %d of 5\n", interrupted);
  EXPECT_GT(interrupted, 0);
}

TEST(RealFolderKills, TwoHundredKillsLoseNothing) {
  ORVN_REQUIRE_REALDATA(real);
  const test::KillTrialCounts c = test::KillTrials(real).run(200, 20261217);
  std::printf("trials %zu, applies killed %zu, undos killed %zu, nothing recorded %zu, lost %zu, "
              "unrecoverable %zu, damaged registry %zu, leftovers %zu\n",
              c.trials, c.applies_killed, c.undos_killed, c.nothing_recorded, c.lost, c.unrecoverable,
              c.damaged_registry, c.leftovers);
  EXPECT_EQ(c.lost, 0u) << fmt::format("{}", fmt::join(c.details, "\n"));
  EXPECT_EQ(c.unrecoverable, 0u);
  EXPECT_EQ(c.damaged_registry, 0u);
  EXPECT_EQ(c.leftovers, 0u);
}

}  // namespace
}  // namespace orvn
