// Running whole plans: progress, the journal after every step, downloads in
// parallel, cancel, a REAPER that starts meanwhile, pruning, and runs killed
// at every step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <thread>

#include "exec/download_pool.hpp"
#include "exec/execute.hpp"
#include "exec/journal_files.hpp"
#include "exec/record_steps.hpp"
#include "exec/run_lock.hpp"
#include "exec/state.hpp"
#include "exec/undo.hpp"
#include "manager/digest.hpp"
#include "manager/durable_write.hpp"
#include "manager/paths.hpp"
#include "support/archive_fixtures.hpp"
#include "support/exec_fixture.hpp"
#include "support/fake_http.hpp"
#include "support/journal_watch.hpp"
#include "support/kill_trials.hpp"
#include "support/killed_child.hpp"
#include <fmt/ranges.h>
#include "support/tls_server.hpp"

extern char** environ;

namespace orvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;

std::string download_url(std::size_t i) { return fmt::format("https://gitlab.com/f/{}.zip", i); }

// n downloads of distinct files, each placed afterwards.
Plan download_plan(std::size_t n, test::FakeHttp& http) {
  Plan plan = new_plan("p-test", "downloads");
  for (std::size_t i = 0; i < n; ++i) {
    const std::string body = fmt::format("body {}", i);
    http.serve(download_url(i), body);
    plan.steps.push_back(step::Download{download_url(i), sha256_hex(body), fmt::format("{}.zip", i), {}});
  }
  for (std::size_t i = 0; i < n; ++i) {
    plan.steps.push_back(step::PlaceFile{fmt::format("{}.zip", i), fmt::format("Data/{}.zip", i), ""});
  }
  return plan;
}

class Runs : public ::testing::Test {
 protected:
  Runs() {
    install.id = "p-test";
    install.resource_dir = dir / "res";
    fs::create_directories(install.resource_dir);
  }

  Result<Journal> run(const Plan& plan, std::uint32_t keep = 10) {
    reports.clear();
    id.clear();
    return execute_plan(
        plan, install, http, [&](const ApplyProgress& p) { on_report(p); },
        [&](const std::string& i) { id = i; }, keep, env);
  }
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const ApplyProgress& p : reports) out.push_back(p.label);
    return out;
  }
  fs::path work() const { return install.resource_dir / "Orvenast"; }
  Journal journal_file() const { return *read_journal(read_file(journal_path(install, id))); }
  // A run that reported its id and ended before its first recorded step:
  // its journal is its record, with no step and never offered for undo, and
  // nothing else of it is left.
  void expect_undone_record() const {
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(fs::exists(journal_path(install, id)));
    const Journal written = journal_file();
    EXPECT_TRUE(written.applied.empty());
    EXPECT_TRUE(written.undone);
    EXPECT_FALSE(written.complete);
    EXPECT_FALSE(fs::exists(side_file_path(journal_path(install, id))));
    EXPECT_FALSE(fs::exists(work() / "stage" / id));
    EXPECT_FALSE(fs::exists(work() / "backup" / id));
    const std::vector<Journal> listed = load_journals(install);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, id);
    EXPECT_EQ(newest_undoable(listed), nullptr);
  }

  // A run that edits reaper.ini and reaper-kb.ini while another program
  // saves both (`saved_ini`, and a key of its own in the key map) during
  // "Download 1.zip", each as a new file renamed over the old one, as
  // REAPER saves on exit.
  static constexpr std::string_view kLyrics = "SCR 4 0 RS_lyr \"Custom: lyrics.lua\" \"Cockos/lyrics.lua\"";
  fs::path ini() const { return install.resource_dir / "reaper.ini"; }
  fs::path kb() const { return install.resource_dir / "reaper-kb.ini"; }
  Plan edits_saved_meanwhile(const std::string& saved_ini) {
    const std::string lyrics(kLyrics);
    fs::remove_all(install.resource_dir);
    write_file(ini(), "[REAPER]\nwnd_w=640\nwnd_h=480\n");
    write_file(kb(), "KEY 1 65 _x 0\n" + lyrics + "\n");
    Plan plan = download_plan(2, http);
    plan.steps = {plan.steps[0],
                  step::IniSet{"reaper.ini", "REAPER", "wnd_w", "1000"},
                  step::KbScriptRemove{0, "Cockos/lyrics.lua"},
                  plan.steps[1],
                  plan.steps[2],
                  step::IniSet{"reaper.ini", "REAPER", "wnd_h", "700"}};
    const auto save = [](const fs::path& file, const std::string& text) {
      write_file(fs::path(file) += ".saving", text);
      fs::rename(fs::path(file) += ".saving", file);
    };
    also = [this, saved_ini, save, lyrics](const ApplyProgress& p) {
      if (p.label != "Download 1.zip") return;
      save(ini(), saved_ini);
      save(kb(), "KEY 1 65 _x 0\n" + lyrics + "\nKEY 1 66 _user_saved 0\n");
    };
    return plan;
  }

  std::function<void(const ApplyProgress&)> also;
  void on_report(const ApplyProgress& p) {
    reports.push_back(p);
    if (also) also(p);
  }

  TempDir dir;
  Install install;
  test::FakeHttp http;
  CancelFlag cancel;
  RunEnv env{&cancel, [](const fs::path&) { return std::optional<std::uint32_t>(); }};
  std::vector<ApplyProgress> reports;
  std::string id;
};

TEST_F(Runs, EmptyPlanWritesOneCompleteJournal) {
  auto journal = run(new_plan("p-test", "nothing"));
  ASSERT_TRUE(journal) << journal.error().message();
  EXPECT_EQ(reports, (std::vector<ApplyProgress>{{"Done", 0, 0}}));
  EXPECT_TRUE(std::regex_match(id, std::regex(R"(\d{8}-\d{6}-\d{3}-[0-9a-f]{4}-[0-9a-f]{2})"))) << id;
  EXPECT_EQ(journal->id, id);
  EXPECT_TRUE(journal->complete);
  EXPECT_FALSE(journal->undone);
  EXPECT_EQ(journal_file(), *journal);
  EXPECT_TRUE(fs::is_empty(work() / "stage"));
}

TEST_F(Runs, JournalIdsSortByStartTime) {
  const auto t = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h + 6min + 7s + 89ms;
  const std::string a = make_journal_id(t, 0x1ff);
  EXPECT_TRUE(a.starts_with("20260304-050607-089-")) << a;
  EXPECT_TRUE(a.ends_with("-ff")) << a;
  EXPECT_LT(a, make_journal_id(t + 1ms, 0));
}

TEST_F(Runs, ThreeDownloadsAreFetchedByTheirSteps) {
  auto journal = run(download_plan(3, http));
  ASSERT_TRUE(journal) << journal.error().message();
  EXPECT_EQ(labels(), (std::vector<std::string>{"Download 0.zip", "Download 1.zip", "Download 2.zip",
                                                "Install Data/0.zip", "Install Data/1.zip",
                                                "Install Data/2.zip", "Done"}));
  EXPECT_EQ(journal->applied.size(), 3u);
  EXPECT_EQ(read_file(install.resource_dir / "Data/2.zip"), "body 2");
}

TEST_F(Runs, PoolFetchesEachStageOnceAndSkipsItsSteps) {
  Plan plan = download_plan(4, http);
  // A second step naming a stage already fetched: one job, both steps skipped.
  plan.steps.insert(plan.steps.begin() + 4, step::Download{"https://gitlab.com/other", std::nullopt, "0.zip", {}});
  auto journal = run(plan);
  ASSERT_TRUE(journal) << journal.error().message();
  EXPECT_EQ(labels(), (std::vector<std::string>{"Downloading 1 of 4 files", "Downloading 4 of 4 files",
                                                "Download 0.zip", "Download 1.zip", "Download 2.zip",
                                                "Download 3.zip", "Download other", "Install Data/0.zip",
                                                "Install Data/1.zip", "Install Data/2.zip",
                                                "Install Data/3.zip", "Done"}));
  EXPECT_EQ(reports[0], (ApplyProgress{"Downloading 1 of 4 files", 0, 9}));
  EXPECT_EQ(http.urls().size(), 4u);
  EXPECT_EQ(read_file(install.resource_dir / "Data/0.zip"), "body 0");
}

TEST_F(Runs, TwentyDownloadsRunOnEightThreadsAndFourOnFour) {
  for (const auto& [n, threads] : {std::pair{20u, 8u}, std::pair{4u, 4u}}) {
    test::FakeHttp slow(60ms);
    const Plan plan = download_plan(n, slow);
    CancelFlag none;
    const auto ready = download_pool(download_jobs(plan.steps), dir / fmt::format("stage{}", n), slow,
                                     none, [](const ApplyProgress&) {}, plan.steps.size());
    EXPECT_EQ(ready.size(), n);
    EXPECT_EQ(slow.peak(), threads);
    EXPECT_EQ(read_file(dir / fmt::format("stage{}", n) / "3.zip"), "body 3");
  }
}

TEST_F(Runs, OneOfTwelveWithABadChecksumFailsAtItsStep) {
  Plan plan = download_plan(12, http);
  const std::string bad(64, 'a');
  std::get<step::Download>(plan.steps[5]).sha256 = bad;
  auto journal = run(plan);
  ASSERT_FALSE(journal);
  EXPECT_EQ(journal.error().message(),
            fmt::format("checksum mismatch for {}: expected {}, got {}", download_url(5), bad,
                        sha256_hex("body 5")));
  EXPECT_EQ(labels(), (std::vector<std::string>{"Downloading 1 of 12 files", "Downloading 10 of 12 files",
                                                "Downloading 12 of 12 files", "Download 0.zip",
                                                "Download 1.zip", "Download 2.zip", "Download 3.zip",
                                                "Download 4.zip", "Download 5.zip"}));
  EXPECT_EQ(http.urls().size(), 13u);  // 11 ready; the bad one fetched again by its step
  expect_undone_record();
}

TEST_F(Runs, CancelDuringThePoolTakesNoFurtherJobAndReportsNoStep) {
  const Plan plan = download_plan(40, http);
  // The first eight requests wait for each other, and the last to arrive
  // cancels the run: the cancel comes while every worker holds a job,
  // however fast or slow the machine.
  std::set<std::string> urls;
  for (std::size_t i = 0; i < 40; ++i) urls.insert(download_url(i));
  http.gather(urls, kMaxDownloadThreads, [&] { cancel.set(); });
  auto journal = run(plan);
  ASSERT_FALSE(journal);
  EXPECT_EQ(journal.error().message(), "cancelled: cancelled");
  EXPECT_EQ(http.urls().size(), kMaxDownloadThreads);  // no job taken after the cancel
  EXPECT_EQ(labels(), std::vector<std::string>{"Downloading 1 of 40 files"});  // and no step
  expect_undone_record();
}

TEST_F(Runs, ReaperRunningRefusesTheStartAndStopsBeforeAnEdit) {
  install.program_dir = dir / "program";
  int checks = 0;
  env.reaper_running = [&](const fs::path&) -> std::optional<std::uint32_t> {
    return ++checks == 1 ? std::nullopt : std::optional<std::uint32_t>(42);
  };
  write_file(dir / "stagefile", "x");
  Plan plan = download_plan(1, http);
  plan.steps.push_back(step::IniSet{"reaper.ini", "a", "b", "c"});
  plan.steps.push_back(step::PlaceFile{"0.zip", "Data/late.zip", ""});
  auto journal = run(plan);
  ASSERT_FALSE(journal);
  EXPECT_EQ(journal.error().message(), "REAPER is running (pid 42); close it first");
  EXPECT_EQ(labels(), (std::vector<std::string>{"Download 0.zip", "Install Data/0.zip"}));
  const Journal written = journal_file();
  EXPECT_EQ(written.applied.size(), 1u);
  EXPECT_FALSE(written.undone);
  EXPECT_FALSE(written.complete);
  EXPECT_FALSE(fs::exists(install.resource_dir / "reaper.ini"));

  fs::remove_all(work());
  auto refused = run(plan);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "REAPER is running (pid 42); close it first");
  EXPECT_TRUE(id.empty());
  EXPECT_FALSE(fs::exists(work()));
}

// REAPER started while the run holds edits of its files (after the last
// step that looks for it): the flush looks again, writes none of REAPER's
// files under it, and the journal forgets the edits that were never made.
TEST_F(Runs, AReaperStartedBeforeAFlushKeepsItsFilesUnwritten) {
  install.program_dir = dir / "program";
  bool started = false;
  env.reaper_running = [&](const fs::path&) -> std::optional<std::uint32_t> {
    return started ? std::optional<std::uint32_t>(42) : std::nullopt;
  };
  const std::string ini = "[REAPER]\nwnd_w=640\n";
  write_file(install.resource_dir / "reaper.ini", ini);
  Plan plan = download_plan(1, http);
  plan.steps.insert(plan.steps.begin() + 1, step::IniSet{"reaper.ini", "REAPER", "wnd_w", "1000"});
  also = [&](const ApplyProgress& p) { started = started || p.label == "Install Data/0.zip"; };
  auto journal = run(plan);
  ASSERT_FALSE(journal);
  EXPECT_EQ(journal.error().message(), "REAPER is running (pid 42); close it first");
  EXPECT_EQ(read_file(install.resource_dir / "reaper.ini"), ini);
  const Journal written = journal_file();
  ASSERT_EQ(written.applied.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<step::PlaceFile>(written.applied[0].step));
}

// Another program saves REAPER's files while the run holds its edits of
// them, each as a new file renamed over the old one (as REAPER saves on
// exit): what it saved survives the run and the undo, which takes back the
// run's edits alone. Where it changed a key the run also sets, the run's
// value stands, and the undo gives back the other program's.
TEST_F(Runs, WhatAnotherProgramSavesDuringTheRunSurvivesItAndItsUndo) {
  const std::string lyrics(kLyrics);
  struct Case {
    std::string name;
    std::string saved_ini;  // what the other program saves meanwhile
    std::string after_run;
  };
  const std::vector<Case> cases = {
      {"a key of its own", "[REAPER]\nwnd_w=640\nwnd_h=480\nrelexec_user_saved=42\n",
       "[REAPER]\nwnd_w=1000\nwnd_h=700\nrelexec_user_saved=42\n"},
      {"the key the run sets", "[REAPER]\nwnd_w=999\nwnd_h=480\nrelexec_user_saved=42\n",
       "[REAPER]\nwnd_w=1000\nwnd_h=700\nrelexec_user_saved=42\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto journal = run(edits_saved_meanwhile(c.saved_ini));
    also = {};
    ASSERT_TRUE(journal) << journal.error().message();
    EXPECT_EQ(read_file(ini()), c.after_run);
    EXPECT_EQ(read_file(kb()), "KEY 1 65 _x 0\nKEY 1 66 _user_saved 0\n");
    auto undone = undo_last_change(*journal, install, env);
    ASSERT_TRUE(undone) << undone.error().message();
    EXPECT_TRUE(undone->skipped.empty()) << undone->skipped[0];
    EXPECT_EQ(read_file(ini()), c.saved_ini);
    EXPECT_EQ(read_file(kb()), "KEY 1 65 _x 0\nKEY 1 66 _user_saved 0\n" + lyrics + "\n");
  }
}

// --- what reaches the disk before what ----------------------------------------

// The registry's change counter, which each commit moves, read from its
// header past SQLite.
std::string registry_commits(const fs::path& res) {
  std::ifstream db(res / "ReaPack/registry.db", std::ios::binary);
  std::string head(28, '\0');
  db.read(head.data(), static_cast<std::streamsize>(head.size()));
  return db.gcount() == 28 ? head.substr(24) : "";
}

// The held files, whose rename into place outlasts a power cut.
bool is_held_file(const fs::path& to) {
  const std::string name = to.filename().string();
  return name == "reaper.ini" || name == "reaper-kb.ini" || name == "state.json";
}

// A settings file kept on another file system and linked into the
// resource folder is written there; the run's end flushes that file system
// as well as the resource folder's, and only then writes its last journal,
// itself flushed before it is renamed into place. The seam says the linked
// file's folder is on a file system of its own, so any machine shows it.
TEST_F(Runs, EveryFileSystemTheRunWroteIsFlushedAtItsEndThenItsJournal) {
  TempDir elsewhere;
  write_file(elsewhere / "reaper.ini", "[REAPER]\nk=1\n");
  fs::create_symlink(elsewhere / "reaper.ini", install.resource_dir / "reaper.ini");
  const fs::path res = fs::canonical(install.resource_dir);
  const fs::path other = fs::canonical(elsewhere.path());
  Plan plan = download_plan(1, http);
  plan.steps.push_back(step::IniSet{"reaper.ini", "REAPER", "k", "2"});
  test::JournalWatch watch({.journal_dir = work() / "journal", .other_file_system = {other}});
  auto journal = run(plan);
  ASSERT_TRUE(journal) << journal.error().message();
  EXPECT_EQ(read_file(elsewhere / "reaper.ini"), "[REAPER]\nk=2\n");

  const auto& log = watch.log();
  std::set<fs::path> synced;
  std::size_t first_syncfs = log.size(), last_syncfs = 0, last_rename = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].kind == "syncfs") {
      synced.insert(log[i].path);
      first_syncfs = std::min(first_syncfs, i);
      last_syncfs = i;
    }
    if (log[i].kind == "rename") last_rename = i;
  }
  EXPECT_EQ(synced, (std::set<fs::path>{res, other}));
  // The last rename is the journal's, of a copy flushed after the file
  // systems were, its folder flushed after it.
  const fs::path file = res / "Orvenast/journal" / (id + ".json");
  ASSERT_LT(last_rename, log.size());
  EXPECT_EQ(log[last_rename].path, file);
  const auto flushed = [&](const fs::path& path, std::size_t from, std::size_t to) {
    return std::any_of(log.begin() + static_cast<std::ptrdiff_t>(from), log.begin() + static_cast<std::ptrdiff_t>(to),
                       [&](const auto& call) { return call.kind == "sync" && call.path == path; });
  };
  EXPECT_LT(last_syncfs, last_rename);
  EXPECT_TRUE(flushed(log[last_rename].from, last_syncfs, last_rename));
  EXPECT_TRUE(flushed(file.parent_path(), last_rename, log.size()));
  // Every file of the run was in place before the file systems were flushed.
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].kind == "rename" && log[i].path != file) {
      EXPECT_LT(i, first_syncfs) << log[i].path;
    }
  }
}

// Each held file renamed into place and each commit of the registry finds
// every journal line written before it on disk, with the whole journal and
// the names in its folder: a power cut right after it leaves a journal
// that lists the change. reapack.ini, written synced at its step, finds
// its copy on disk as well.
TEST_F(Runs, EveryRecordIsOnDiskBeforeAHeldChangeIsMade) {
  const fs::path res = install.resource_dir;
  const auto meanwhile = [&](const ApplyProgress& p) {
    if (p.label != "Install Data/d.txt") return;
    write_file(res / "reaper.ini.saving", "[REAPER]\r\nundomax=999\r\n");
    fs::rename(res / "reaper.ini.saving", res / "reaper.ini");
    write_file(res / "reaper-kb.ini.saving", "KEY 1 66 _user_saved 0\n");
    fs::rename(res / "reaper-kb.ini.saving", res / "reaper-kb.ini");
  };
  const auto download = [](std::string_view name) {
    const std::string body = test::fixture_downloads().at(std::string(name));
    return step::Download{test::fixture_url(name), sha256_hex(body), std::string(name), body.size()};
  };
  const Step ini = step::IniSet{"reaper.ini", "reaper", "undomax", "200"};
  const Step kb = step::KbScriptAdd{0, "A/a.lua", "RS_a"};
  const Step upsert = step::RegistryUpsert{test::fixture_spec("a.lua", {{"Scripts/A/a.lua", 1, 1}})};
  const Step remove = step::RegistryRemove{"Repo", "Cat", "gone.lua"};
  const Step place = step::PlaceFile{"d.txt", "Data/d.txt", ""};
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::size_t changes;  // held files and reapack.ini renamed, commits
    bool saved_meanwhile = false;
  };
  const std::vector<Case> cases = {
      {"one step of every kind", test::fixture_steps(), 5},
      {"registry writes alone", {upsert, remove}, 1},
      // The flush amends reaper.ini's record after it caught up the key
      // map: that line too is on disk before the first file goes in.
      {"another program saved the held files meanwhile", {download("d.txt"), kb, ini, place}, 2, true},
      {"a step that reads the program folder flushes first",
       {ini, upsert, step::BackupProgramDir{res.string()}, kb, remove, step::StateRemove{"pkg:old"}}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(res);
    test::make_fixture(res);
    install.program_dir = res;
    for (const auto& [name, body] : test::fixture_downloads()) http.serve(test::fixture_url(name), body);
    Plan plan = new_plan("p-test", c.name);
    plan.steps = c.steps;
    also = c.saved_meanwhile ? std::function<void(const ApplyProgress&)>(meanwhile) : nullptr;
    test::JournalWatch watch({.journal_dir = work() / "journal",
                              .needs_journal = is_held_file,
                              .needs_copy = [](const fs::path& to) { return to.filename() == "reapack.ini"; },
                              .copy_dir = work() / "backup",
                              .registry = [&] { return registry_commits(res); }});
    auto journal = run(plan);
    also = {};
    ASSERT_TRUE(journal) << journal.error().message();
    EXPECT_EQ(watch.violations(), std::vector<std::string>{});
    EXPECT_EQ(watch.checked(), c.changes);
  }
}

// A sync of the journal that fails leaves every held file unwritten and
// the registry rolled back, though the next sync would answer success: a
// flush that failed may have dropped what it could not write. The journal's
// folder counts as much as its files (a power cut could keep the change
// and lose the journal's name), but for a file system that cannot sync a
// folder at all.
TEST_F(Runs, AJournalThatCannotBeSyncedStopsTheFlushBeforeAnyChange) {
  struct Case {
    const char* name;
    bool (*fails)(const fs::path& synced);
    int error;
    const char* answer;  // how a refusal ends; nothing when the run goes on
  };
  const auto side_file = [](const fs::path& p) { return p.native().ends_with(".json.steps"); };
  const auto folder = [](const fs::path& p) { return p.filename() == "journal" && fs::is_directory(p); };
  const Case cases[] = {
      {"side file", side_file, EIO, ".json.steps: Input/output error (os error 5)"},
      {"journal folder", folder, EIO, "/Orvenast/journal: Input/output error (os error 5)"},
      {"journal folder on a file system that cannot sync folders", folder, EINVAL, nullptr},
  };
  static const Case* current;
  static int failed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install.resource_dir);
    test::make_fixture(install.resource_dir);
    const std::string ini = read_file(install.resource_dir / "reaper.ini");
    const auto rows = test::registry_rows(install.resource_dir);
    Plan plan = new_plan("p-test", "held");
    plan.steps = {step::IniSet{"reaper.ini", "reaper", "undomax", "200"},
                  step::RegistryUpsert{test::fixture_spec("a.lua", {{"Scripts/A/a.lua", 1, 1}})}};
    current = &c;
    failed = 0;
    FileCalls calls = system_file_calls();
    calls.sync = [](int fd) {
      if (current->fails(test::JournalWatch::fd_path(fd)) && failed++ == 0) {
        errno = current->error;
        return -1;
      }
      return system_file_calls().sync(fd);
    };
    Result<Journal> journal = [&] {
      ScopedFileCalls failing(calls);
      return run(plan);
    }();
    EXPECT_GE(failed, 1);
    if (!c.answer) {
      ASSERT_TRUE(journal) << journal.error().message();
      EXPECT_NE(read_file(install.resource_dir / "reaper.ini"), ini);
      continue;
    }
    ASSERT_FALSE(journal);
    EXPECT_TRUE(journal.error().message().ends_with(c.answer)) << journal.error().message();
    EXPECT_EQ(read_file(install.resource_dir / "reaper.ini"), ini);
    EXPECT_EQ(test::registry_rows(install.resource_dir), rows);
  }
}

// The installer's files go into the program folder only once the folder's
// copy and the record that names it are on disk: the undo needs both.
TEST_F(Runs, TheProgramFolderCopyAndItsRecordAreOnDiskBeforeTheInstallerWrites) {
  const fs::path program = install.resource_dir;
  install.program_dir = program;
  write_file(program / "reaper", "ELF 7.28");
  fs::permissions(program / "reaper", fs::perms(0755));
  write_file(program / "libSwell.so", "old swell");
  write_file(program / "reaper.ini", "[REAPER]\n");
  const fs::path tarball = dir / "r.tar.xz";
  test::make_tar_xz(tarball, {{"reaper_linux_x86_64/", "", AE_IFDIR, 0755},
                              {"reaper_linux_x86_64/REAPER/", "", AE_IFDIR, 0755},
                              {"reaper_linux_x86_64/REAPER/reaper", "ELF 7.29", AE_IFREG, 0755},
                              {"reaper_linux_x86_64/REAPER/libSwell.so", "swell"}});
  const std::string body = read_file(tarball);
  http.serve(test::fixture_url("r.tar.xz"), body);
  Plan plan = new_plan("p-test", "REAPER update");
  plan.steps = {step::Download{test::fixture_url("r.tar.xz"), sha256_hex(body), "r.tar.xz", body.size()},
                step::BackupProgramDir{program.string()},
                step::RunReaperInstaller{"r.tar.xz", true, program.string(), true}};
  const fs::path real_program = fs::canonical(program);
  test::JournalWatch watch({.journal_dir = work() / "journal",
                            .needs_copy = [&](const fs::path& to) {
                              const auto rel = to.lexically_relative(real_program);
                              return !rel.empty() && *rel.begin() != ".." && *rel.begin() != "Orvenast";
                            },
                            .copy_dir = work() / "backup"});
  auto journal = run(plan);
  ASSERT_TRUE(journal) << journal.error().message();
  EXPECT_EQ(read_file(program / "reaper"), "ELF 7.29");
  EXPECT_EQ(watch.violations(), std::vector<std::string>{});
  EXPECT_EQ(watch.checked(), 2u);
}

// A kill right after the run wrote a held file that another program had
// saved meanwhile: the journal's amended records say what that program
// saved, and the undo gives it back.
TEST_F(Runs, AKillAfterAHeldFileIsWrittenLeavesTheUndoWhatAnotherProgramSaved) {
  const std::string lyrics(kLyrics);
  const std::string saved_ini = "[REAPER]\nwnd_w=999\nwnd_h=480\nrelexec_user_saved=42\n";
  for (const std::string killed_after : {"reaper-kb.ini", "reaper.ini"}) {
    SCOPED_TRACE(killed_after);
    const Plan plan = edits_saved_meanwhile(saved_ini);
    const bool killed = test::run_killed_in_child([&](const std::function<void()>& kill_here) {
      test::JournalWatch watch({.journal_dir = work() / "journal", .after_rename = [&](const fs::path& to) {
                                  if (to.filename() == killed_after) kill_here();
                                }});
      (void)run(plan);
    });
    also = {};
    ASSERT_TRUE(killed);
    const std::vector<Journal> journals = load_journals(install);
    const Journal* last = newest_undoable(journals);
    ASSERT_NE(last, nullptr);
    auto undone = undo_last_change(*last, install, env);
    ASSERT_TRUE(undone) << undone.error().message();
    EXPECT_EQ(read_file(ini()), saved_ini);
    // The line the run removed comes back at the end.
    EXPECT_EQ(read_file(kb()), "KEY 1 65 _x 0\nKEY 1 66 _user_saved 0\n" + lyrics + "\n");
  }
}

// A first change refused (a state file it cannot read; a step backup made
// for a change that then failed): the run was named, so its journal stays.
TEST_F(Runs, ARunEndedBeforeItsFirstRecordedStepKeepsAnUndoneJournal) {
  fs::create_directories(work() / "state.json");
  Plan plan = download_plan(1, http);
  plan.steps.erase(plan.steps.begin() + 1);
  plan.steps.push_back(step::StateRecord{"pkg:a", "1", {}});
  auto journal = run(plan);
  ASSERT_FALSE(journal);
  EXPECT_EQ(journal.error().kind(), ErrorKind::Io);
  expect_undone_record();

  fs::remove_all(work());
  write_file(install.resource_dir / "Data/0.zip", "old");
  plan = download_plan(1, http);
  std::get<step::PlaceFile>(plan.steps[1]).sha256 = std::string(64, 'a');
  journal = run(plan);
  ASSERT_FALSE(journal);
  EXPECT_EQ(journal.error().kind(), ErrorKind::Checksum);
  expect_undone_record();
  EXPECT_EQ(read_file(install.resource_dir / "Data/0.zip"), "old");

  // A folder where a file is to go: its step backup is begun, the removal fails.
  fs::remove_all(work());
  write_file(install.resource_dir / "Data/sub/kept", "k");
  plan = new_plan("p-test", "folder");
  plan.steps.push_back(step::RemoveFile{"Data/sub"});
  journal = run(plan);
  ASSERT_FALSE(journal);
  expect_undone_record();
  EXPECT_EQ(read_file(install.resource_dir / "Data/sub/kept"), "k");
}

// A run that stops after a recorded step keeps that step's record and its
// step backup, so the undo takes the step back.
TEST_F(Runs, AFailedStepKeepsWhatWasRecorded) {
  write_file(install.resource_dir / "Scripts/old.lua", "the user's script");
  Plan plan = download_plan(1, http);
  plan.steps.insert(plan.steps.begin() + 1, step::RemoveFile{"Scripts/old.lua"});
  plan.steps.push_back(step::PlaceFile{"0.zip", "Data/x", "00"});
  auto journal = run(plan);
  ASSERT_FALSE(journal);
  EXPECT_EQ(journal.error().kind(), ErrorKind::Checksum);
  const Journal written = journal_file();
  EXPECT_EQ(written.applied.size(), 2u);
  EXPECT_FALSE(written.undone);
  EXPECT_FALSE(fs::exists(work() / "stage" / id));
  EXPECT_FALSE(fs::exists(install.resource_dir / "Scripts/old.lua"));
  auto undone = undo_last_change(written, install, env);
  ASSERT_TRUE(undone) << undone.error().message();
  EXPECT_EQ(undone->skipped, std::vector<std::string>{});
  EXPECT_EQ(read_file(install.resource_dir / "Scripts/old.lua"), "the user's script");
  EXPECT_FALSE(fs::exists(install.resource_dir / "Data/0.zip"));
}

TEST_F(Runs, AStepThatThrowsEndsTheRunAsFailed) {
  class Throwing final : public HttpClient {
   public:
    Result<std::string> http_get(std::string_view, std::uint64_t) override { throw std::runtime_error("boom"); }
    Result<std::string> download_with_watchdog(std::string_view u, std::uint64_t l, const CancelFlag&) override {
      return http_get(u, l);
    }
  } throwing;
  Plan plan = new_plan("p-test", "t");
  plan.steps.push_back(step::Download{"https://gitlab.com/x.zip", {}, "x.zip", {}});
  auto journal = execute_plan(plan, install, throwing, [](const ApplyProgress&) {}, [](const std::string&) {},
                              10, env);
  ASSERT_FALSE(journal);
  EXPECT_EQ(journal.error().message(), "Download x.zip: boom");
}

TEST_F(Runs, StageFoldersOfKilledRunsGoWhenARunStarts) {
  write_file(work() / "stage/20200101-000000-000-0000-00/x.zip", "left");
  ASSERT_TRUE(run(new_plan("p-test", "nothing")));
  EXPECT_TRUE(fs::is_empty(work() / "stage"));
}

TEST_F(Runs, PruningMarksJournalsBeforeDeletingTheirBackups) {
  const std::vector<std::string> older = {"20200101-000000-000-0000-00", "20200102-000000-000-0000-00",
                                          "20200103-000000-000-0000-00", "20200104-000000-000-0000-00"};
  for (const std::string& name : older) {
    write_file(work() / "backup" / name / "files/x", "copy");
    Journal j{name, "", "p-test", "old", {}, true, false, false};
    write_file(journal_path(install, name), journal_json(j));
  }
  write_file(journal_path(install, older[1]), "not json");  // cannot be marked: keeps its folder
  fs::remove(journal_path(install, older[2]));              // no journal to mark
  Plan plan = download_plan(1, http);
  plan.steps.push_back(step::PlaceFile{"0.zip", "Data/0.zip", ""});  // over nothing: no backup folder
  write_file(install.resource_dir / "Data/0.zip", "old");           // so it makes one
  ASSERT_TRUE(run(plan, 0));
  EXPECT_TRUE(fs::exists(work() / "backup" / id));
  EXPECT_FALSE(fs::exists(work() / "backup" / older[0]));
  EXPECT_TRUE(fs::exists(work() / "backup" / older[1]));
  EXPECT_FALSE(fs::exists(work() / "backup" / older[2]));
  EXPECT_FALSE(fs::exists(work() / "backup" / older[3]));
  EXPECT_TRUE(read_journal(read_file(journal_path(install, older[0])))->backup_pruned);
  EXPECT_TRUE(read_journal(read_file(journal_path(install, older[3])))->backup_pruned);
  EXPECT_EQ(read_file(journal_path(install, older[1])), "not json");

  // keepBackups 2 keeps the two newest besides the run's own.
  ASSERT_TRUE(run(plan, 2));
  EXPECT_TRUE(fs::exists(work() / "backup" / id));
  EXPECT_TRUE(fs::exists(work() / "backup" / older[1]));
}

// A plan is data a file can hold: a step no planner makes is refused before
// the run changes anything, in the folder or outside it.
TEST_F(Runs, HostileStepsAreRefusedBeforeAnythingChanges) {
  install.program_dir = dir / "program";
  fs::create_directories(*install.program_dir);
  write_file(dir / "outside/etc.conf", "outside");
  write_file(install.resource_dir / "reaper.ini", "[reaper]\nk=v\n");
  write_file(install.resource_dir / "reaper-kb.ini", "KEY 1 1 x\n");
  const std::string outside = (dir / "outside").string();
  struct Case {
    Step step;
    std::string error;
  };
  const std::vector<Case> cases = {
      {step::IniSet{"reaper.ini", "reaper", "k", "v\n[evil]\nx=1"}, "line break in a value for reaper.ini"},
      {step::IniSet{"reaper.ini", "reaper\r", "k", "v"}, "line break in a value for reaper.ini"},
      {step::KbScriptAdd{0, "a.lua\nKEY 1 1 _evil", "RS_x"}, "line break in a value for reaper-kb.ini"},
      {step::KbScriptAdd{0, "a.lua", "RS_x\r\nKEY"}, "line break in a value for reaper-kb.ini"},
      {step::KbScriptRemove{0, "a\n.lua"}, "line break in a value for reaper-kb.ini"},
      {step::IniSet{"../outside/etc.conf", "a", "b", "c"}, "unsafe target path: ../outside/etc.conf"},
      {step::RegistryUpsert{RegSpec{"R", "C", "p", "", 1, "1", "", 0, {{"../../outside/x", 1, 1}}}},
       "unsafe target path: ../../outside/x"},
      {step::StateRecord{"pkg:x", "1", {{"../outside/etc.conf", ""}}}, "unsafe target path: ../outside/etc.conf"},
      {step::PlaceFile{"0.zip", "Orvenast/journal/20990101-000000-000-0000-00.json", ""},
       "unsafe target path: Orvenast/journal/20990101-000000-000-0000-00.json"},
      {step::RemoveFile{"./Orvenast/state.json"}, "unsafe target path: ./Orvenast/state.json"},
      {step::BackupProgramDir{outside}, "not the installation's program folder: " + outside},
      {step::BackupProgramDir{"/etc"}, "not the installation's program folder: /etc"},
      {step::RunReaperInstaller{"0.zip", false, outside, true}, "not the installation's program folder: " + outside},
  };
  const auto tree = test::tree_snapshot(install.resource_dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Plan plan = download_plan(1, http);
    plan.steps.push_back(c.step);
    auto journal = run(plan);
    ASSERT_FALSE(journal);
    EXPECT_EQ(journal.error().message(), c.error);
    EXPECT_TRUE(id.empty());
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(test::tree_snapshot(install.resource_dir), tree);
    EXPECT_FALSE(fs::exists(work()));
    EXPECT_EQ(read_file(dir / "outside/etc.conf"), "outside");
    EXPECT_FALSE(fs::exists(dir / "outside/x"));
  }
}

// --- one run per installation, across processes -----------------------------

// A child process that takes the installation's lock and holds it until the
// parent writes a byte: 'e' ends it normally, 'k' kills it while it holds.
class LockHolder {
 public:
  explicit LockHolder(const Install& install) {
    int up[2], down[2];
    EXPECT_EQ(::pipe(up), 0);
    EXPECT_EQ(::pipe(down), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      auto lock = lock_installation(install, FolderUse::MustExist);
      const char held = lock && *lock ? 'y' : 'n';
      (void)!::write(up[1], &held, 1);
      char order = 0;
      (void)!::read(down[0], &order, 1);
      if (order == 'k') ::raise(SIGKILL);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    to_child_ = down[1];
    char held = 0;
    EXPECT_EQ(::read(up[0], &held, 1), 1);
    EXPECT_EQ(held, 'y');
    ::close(up[0]);
  }
  void end(char order) {
    (void)!::write(to_child_, &order, 1);
    ::close(to_child_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
};

// Every regular file below `folder`, by its path from there.
std::set<std::string> files_below(const fs::path& folder) {
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) files.insert(fs::relative(e.path(), folder).string());
  }
  return files;
}

TEST_F(Runs, OneRunPerInstallationAndAKilledRunsOwnLeftoversGo) {
  const fs::path res = install.resource_dir;
  {
    LockHolder holder(install);
    auto busy = lock_installation(install, FolderUse::MustExist);
    ASSERT_TRUE(busy) << busy.error().message();
    EXPECT_FALSE(*busy);
    holder.end('k');
  }
  // The user's files, named like temporary files, some exactly as this
  // program's once were.
  const std::vector<std::string> users = {
      "Scripts/My tools/draft.orvn-tmp",
      "Data/session notes.orvn-restore",
      "Effects/old.orvn-tmp-2024-1",
      "reaper.ini.orvn-tmp",
      "Scripts/a.lua.orvn-tmp-4242-7",
      "reapack.orvn-tmp",
      "Data/x.orvn-restore",
      "Orvenast/journal/j.json.orvn-tmp-1-0",
      "Scripts/b.orvn-tmp-x-1.lua",
      "Data/notes.orvn-tmp-1-2.txt",
      "Scripts/c.lua.orvn-ABCDEFGHIJKL",
      "Scripts/a.lua",
  };
  for (const std::string& f : users) write_file(res / f, "user");
  write_file(res / "Orvenast/stage/r/x.zip", "left");
  ASSERT_TRUE(open_registry_for_writing(res));
  write_file(res / "ReaPack/registry.db-journal", "");  // a registry write killed as it began
  const std::set<std::string> before = files_below(res);
  // A run killed after it made the temporary files of its writes, before it
  // renamed them.
  const std::vector<std::string> targets = {"Scripts/a.lua", "reapack.ini", "Data/x.txt",
                                            "Orvenast/journal/j.json", "Effects/" + std::string(255, 'n')};
  ASSERT_TRUE(test::run_killed_in_child([&](const std::function<void()>& kill_here) {
    auto lock = lock_installation(install, FolderUse::MustExist);
    if (!lock || !*lock) return;
    for (const std::string& target : targets) {
      const TempFile temp = create_temp_file(res / target, 0644);
      if (temp.fd.get() < 0 || !write_all(temp.fd.get(), "half")) return;
    }
    kill_here();
  }));
  std::vector<std::string> leftovers;
  std::ranges::set_difference(files_below(res), before, std::back_inserter(leftovers));
  ASSERT_EQ(leftovers.size(), targets.size()) << fmt::format("{}", leftovers);
  fs::path held;
  {
    auto lock = lock_installation(install, FolderUse::MustExist);
    ASSERT_TRUE(lock && *lock);
    for (const std::string& f : leftovers) EXPECT_FALSE(fs::exists(res / f)) << f;
    for (const std::string& f : users) EXPECT_EQ(read_file(res / f), "user") << f;
    EXPECT_FALSE(fs::exists(res / "Orvenast/stage"));
    EXPECT_FALSE(fs::exists(res / "ReaPack/registry.db-journal"));
    EXPECT_TRUE(open_registry_for_writing(res));
    held = create_temp_file(res / "Scripts/a.lua", 0644).path;
  }
  // A run that ended leaves nothing to clear: the next one touches nothing.
  auto again = lock_installation(install, FolderUse::MustExist);
  ASSERT_TRUE(again && *again);
  EXPECT_TRUE(fs::exists(held)) << held;
}

TEST_F(Runs, AMissingFolderIsRefusedAndNothingIsMade) {
  install.resource_dir = dir / "gone";
  auto refused = lock_installation(install, FolderUse::MustExist);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The installation folder is missing: " + install.resource_dir.string());
  EXPECT_FALSE(fs::exists(install.resource_dir));
  auto made = lock_installation(install, FolderUse::MayCreate);
  ASSERT_TRUE(made && *made);
  EXPECT_TRUE(fs::exists(install.resource_dir / "Orvenast/run.lock"));
}

// --- every recorded kind, from a loopback TLS server ------------------------

class Served : public Runs {
 protected:
  Served() {
    for (const auto& [name, body] : test::fixture_downloads()) server.on("/files/" + name, test::Reply::ok(body));
  }
  Result<Journal> run_served(const Plan& plan) {
    AgentClient client(with_test_options(download_agent("", {}), server.client_options()));
    reports.clear();
    return execute_plan(plan, install, client, [&](const ApplyProgress& p) { on_report(p); },
                        [&](const std::string& i) { id = i; }, 10, env);
  }
  test::TlsServer server;
};

fs::path golden_dir() { return fs::path(ORVN_TEST_DATA_DIR) / "exec-run"; }

// ORVN_WRITE_GOLDEN=1 writes the golden file instead of comparing.
void expect_golden(const std::string& name, const std::string& text) {
  const fs::path file = golden_dir() / name;
  if (std::getenv("ORVN_WRITE_GOLDEN")) write_file(file, text);
  EXPECT_EQ(text, read_file(file)) << file;
}

// The kinds whose change a run holds until it writes its edits and commits.
bool holds_its_change(const Step& step) {
  return std::holds_alternative<step::IniSet>(step) || std::holds_alternative<step::KbScriptAdd>(step) ||
         std::holds_alternative<step::KbScriptRemove>(step) || std::holds_alternative<step::RegistryUpsert>(step) ||
         std::holds_alternative<step::RegistryRemove>(step) || std::holds_alternative<step::StateRecord>(step) ||
         std::holds_alternative<step::StateRemove>(step);
}

std::string progress_lines(const std::vector<ApplyProgress>& reports) {
  std::string out;
  for (const ApplyProgress& p : reports) out += fmt::format("{} {}/{}\n", p.label, p.index, p.count);
  return out;
}

TEST_F(Served, EveryRecordedKindJournalAfterEachStep) {
  test::make_fixture(install.resource_dir);
  Plan plan = new_plan("p-test", "Every kind");
  plan.steps = test::fixture_steps();
  std::vector<std::string> snapshots;
  also = [&](const ApplyProgress& p) {
    std::error_code ec;
    const fs::path file = journal_path(install, id);
    if (p.label.starts_with("Downloading ")) return;
    // What a reader sees: the journal with its side file folded in.
    const auto seen = load_journal_file(file);
    snapshots.push_back(seen ? test::masked_journal(journal_json(*seen), id, install.resource_dir) : "<none>");
  };
  auto journal = run_served(plan);
  ASSERT_TRUE(journal) << journal.error().message();
  expect_golden("every-kind.progress", progress_lines(reports));
  for (std::size_t k = 0; k < snapshots.size(); ++k) {
    expect_golden(fmt::format("every-kind.before-{:02}.json", k), snapshots[k]);
  }
  EXPECT_EQ(journal->applied.size(), plan.steps.size() - 4);
}

TEST_F(Served, ThreeDownloadPlanProgress) {
  Plan plan = new_plan("p-test", "Three");
  for (const std::string name : {"a.lua", "b.lua", "c.jsfx"}) {
    plan.steps.push_back(step::Download{test::fixture_url(name), std::nullopt, name, {}});
    plan.steps.push_back(step::PlaceFile{name, "Scripts/" + name, ""});
  }
  ASSERT_TRUE(run_served(plan));
  expect_golden("three-downloads.progress", progress_lines(reports));
}

// --- runs killed at every step, through the test tool ------------------------

struct ToolRun {
  int status = 0;
  std::string out;
};

ToolRun run_tool(const std::vector<std::string>& args, const fs::path& out_file) {
  std::vector<char*> argv;
  std::string tool = ORVN_APPLY_TOOL;
  argv.push_back(tool.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ToolRun r;
  ::waitpid(pid, &r.status, 0);
  r.out = read_file(out_file);
  return r;
}

class Killed : public Served {
 protected:
  // The fixture plan run by the tool with `kill` ("--kill-before-step K" or
  // "--kill-after-step K") in a fresh fixture folder; the folder as it was
  // before is kept for the checks.
  ToolRun run_killed(const std::string& option, std::size_t k) {
    fs::remove_all(install.resource_dir);
    test::make_fixture(install.resource_dir);
    tree_before = test::tree_snapshot(install.resource_dir);
    rows_before = test::registry_rows(install.resource_dir);
    state_before = load_component_state(install);
    write_file(dir / "install.json", json::to_compact(install));
    const auto options = server.client_options();
    return run_tool({"--ca", options.ca_file, "--connect-to", fmt::format("gitlab.com=127.0.0.1:{}", server.port()),
                     option, std::to_string(k), (dir / "install.json").string(), (dir / "plan.json").string()},
                    dir / "out.txt");
  }
  std::vector<fs::path> journal_files() {
    std::vector<fs::path> files;
    if (fs::exists(work() / "journal")) {
      for (const auto& e : fs::directory_iterator(work() / "journal")) {
        if (e.path().extension() == ".json") files.push_back(e.path());
      }
    }
    return files;
  }
  // The undo through the tool gives back every byte, row and entry.
  void expect_undo_restores(std::size_t reverted) {
    const ToolRun undo = run_tool({"--undo", (dir / "install.json").string()}, dir / "out.txt");
    EXPECT_EQ(undo.out, fmt::format("{{\"undo\":{{\"reverted\":{},\"skipped\":[]}}}}\n", reverted));
    EXPECT_EQ(test::tree_snapshot(install.resource_dir), tree_before);
    EXPECT_EQ(test::registry_rows(install.resource_dir), rows_before);
    EXPECT_EQ(load_component_state(install), state_before);
    const auto files = journal_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(read_journal(read_file(files[0]))->undone);
    EXPECT_FALSE(fs::exists(side_file_path(files[0])));
  }

  const std::vector<Step> steps = test::fixture_steps();
  std::map<std::string, std::string> tree_before;
  std::vector<RegSpec> rows_before;
  ComponentStateMap state_before;
};

// The fixture plan: four downloads, then one step of every recorded kind.
constexpr std::size_t kDownloads = 4;

void write_plan_file(const fs::path& file, const std::vector<Step>& steps) {
  const json::Out plan_json = {{"title", "Every kind"}, {"steps", json::write_value(steps)}};
  write_file(file, json::dump_compact(plan_json));
}

TEST_F(Killed, BeforeEveryStepLeavesTheStepsBeforeIt) {
  write_plan_file(dir / "plan.json", steps);
  for (std::size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE(k);
    const ToolRun r = run_killed("--kill-before-step", k);
    ASSERT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL) << r.out;
    const auto files = journal_files();
    const std::size_t recorded_before = k > kDownloads ? k - kDownloads : 0;
    if (recorded_before == 0) {
      EXPECT_TRUE(files.empty());
      continue;
    }
    ASSERT_EQ(files.size(), 1u);
    const auto journal = load_journal_file(files[0]);
    ASSERT_TRUE(journal);
    ASSERT_EQ(journal->applied.size(), recorded_before);
    for (std::size_t i = 0; i < recorded_before; ++i) EXPECT_EQ(journal->applied[i].step, steps[kDownloads + i]);
    EXPECT_FALSE(journal->complete);
    expect_undo_restores(recorded_before);
  }
}

// A kill right after a step's change and before its record is settled: the
// record was written ahead, so the undo takes the change back. The key map,
// INI and state edits reach their files only when the run writes its held
// edits; the last case kills right after that.
TEST_F(Killed, AfterEachChangeTheUndoTakesItBack) {
  write_plan_file(dir / "plan.json", steps);
  for (std::size_t k = kDownloads; k <= steps.size(); ++k) {
    SCOPED_TRACE(k < steps.size() ? step_op(steps[k]) : "held edits written");
    const ToolRun r = run_killed("--kill-after-step", k);
    ASSERT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL) << r.out;
    const auto files = journal_files();
    ASSERT_EQ(files.size(), 1u);
    const auto journal = load_journal_file(files[0]);
    ASSERT_TRUE(journal);
    const std::size_t recorded = std::min(k, steps.size() - 1) - kDownloads + 1;
    ASSERT_EQ(journal->applied.size(), recorded);
    EXPECT_EQ(journal->applied.back().step, steps[kDownloads + recorded - 1]);
    EXPECT_FALSE(journal->complete);
    // The edits and registry writes the run held had not reached the disk:
    // the journal says so, and the registry holds no write whose record
    // came after its commit (the run commits when it writes its edits).
    std::vector<std::size_t> held;
    for (std::size_t i = 0; i < recorded && k < steps.size(); ++i) {
      if (holds_its_change(steps[kDownloads + i])) held.push_back(i);
    }
    EXPECT_EQ(journal->held, held);
    if (k < steps.size()) {
      EXPECT_EQ(test::registry_rows(install.resource_dir), rows_before);
    }
    expect_undo_restores(recorded);
  }
}

// Twelve runs of a real-folder plan killed at random instants, each undone
// (its undo killed too, half of the time, then tried again): nothing lost.
// The slow suite does two hundred.
TEST(RealFolderKills, KilledRunsAndUndosLoseNothing) {
  ORVN_REQUIRE_REALDATA(real);
  const test::KillTrialCounts counts = test::KillTrials(real).run(12, 1217);
  EXPECT_EQ(counts.lost, 0u) << fmt::format("{}", fmt::join(counts.details, "\n"));
  EXPECT_EQ(counts.unrecoverable, 0u);
  EXPECT_EQ(counts.damaged_registry, 0u);
  EXPECT_EQ(counts.leftovers, 0u);
}

}  // namespace
}  // namespace orvn
