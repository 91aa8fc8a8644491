// The plan registry, its pre-flight and view, the busy slot and the
// preparation of requested component ids.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "backup_throttle.hpp"
#include "guarded.hpp"
#include "json/json.hpp"
#include "operation_records.hpp"
#include "manager/component_state.hpp"
#include "manager/folders.hpp"
#include "plan_builders.hpp"
#include "plan_registry.hpp"
#include "support/testutil.hpp"

namespace orvn::app {
namespace {

namespace fs = std::filesystem;

// Checks the app layer's plan, backup and progress records by comparing their whole JSON or error
// text, so a renamed key or a changed word shows up as a failed string. Small builders make a
// step, a plan and an install, which then go through step_view, plan_preflight or register_plan.
// Shared carries both the plan registry and the busy slot, and a claim lasts as long as its guard
// object. Tests that depend on timing force the order themselves, with a latch for the read ahead
// and a settable clock for the throttle.
Step download(std::string url, std::optional<std::uint64_t> size) {
  return step::Download{.url = std::move(url), .sha256 = std::nullopt, .stage = "s", .size_hint = size};
}

struct StepCase {
  Step step;
  std::string json;
};

TEST(StepView, ByKind) {
  // The label takes the last path part with percent codes decoded, so a%20b.lua reads "a b.lua",
  // while detail keeps the URL as given. The host is lower-cased, and it is null for text that is
  // no URL, where the label falls back to the whole text. A repository step has a URL too, yet its
  // host and detail stay null.
  const std::vector<StepCase> cases{
      {download("https://Files.Example.org/a%20b.lua", 42),
       R"({"bytes":42,"detail":"https://Files.Example.org/a%20b.lua","host":"files.example.org","label":"Download a b.lua","op":"download"})"},
      {download("not a url", std::nullopt),
       R"({"bytes":null,"detail":"not a url","host":null,"label":"Download not a url","op":"download"})"},
      {download("http://Stash.example/27310/a.ReaperThemeZip", std::nullopt),
       R"({"bytes":null,"detail":"http://Stash.example/27310/a.ReaperThemeZip","host":"stash.example","label":"Download a.ReaperThemeZip","op":"download"})"},
      {step::ReapackRemote{.name = "R", .url = "https://x.example/index.xml"},
       R"({"bytes":null,"detail":null,"host":null,"label":"Add ReaPack repository R","op":"reapack_remote"})"},
      {step::IniSet{.file = "reaper.ini", .section = "REAPER", .key = "k", .value = ""},
       R"({"bytes":null,"detail":"reaper.ini [REAPER] k=","host":null,"label":"Set reaper.ini k","op":"ini_set"})"},
      {step::RunReaperInstaller{.stage = "r", .portable = true, .target_dir = "/opt/R", .reversible = false},
       R"({"bytes":null,"detail":"/opt/R","host":null,"label":"Run REAPER installer","op":"run_reaper_installer"})"},
      {step::RemoveFile{.target = "Scripts/x.lua"},
       R"({"bytes":null,"detail":"Scripts/x.lua","host":null,"label":"Remove Scripts/x.lua","op":"remove_file"})"},
      {step::Extract{.stage = "a.zip", .into = "a"},
       R"({"bytes":null,"detail":null,"host":null,"label":"Extract a.zip","op":"extract"})"},
  };
  // One host reader serves all the cases, so a host found for one step must not show up in the
  // next.
  UrlHosts hosts;
  for (const StepCase& c : cases) EXPECT_EQ(json::to_compact(step_view(c.step, hosts)), c.json);
}

// Fills in the hosts directly and does not call finish_plan, so a case can name hosts that differ
// from those in its steps' URLs. The components are out of alphabetical order on purpose: a view
// that sorted them would fail.
Plan sample_plan(std::vector<Step> steps, std::vector<std::string> hosts) {
  Plan plan = new_plan("inst", "Install things");
  plan.components = {"b", "a"};
  plan.steps = std::move(steps);
  plan.hosts = std::move(hosts);
  plan.warnings = {{.message = "m", .component_id = std::nullopt, .kind = PlanWarningKind::no_checksum}};
  return plan;
}

// The program folder is the caller's choice because its absence switches off a whole check in the
// pre-flight. The resource folder is a path that none of these tests creates.
Install portable_install(std::optional<fs::path> program_dir) {
  return Install{.id = "inst", .label = "R", .kind = InstallKind::Portable,
                 .platform = build_platform(), .program_dir = std::move(program_dir),
                 .resource_dir = "/nonexistent"};
}

// The keys must come out sorted by byte, with downloadBytes before hosts and unapprovedHosts
// before warnings. Lists keep the plan's own order, so the components stay b, a.
TEST(PlanView, KeysInByteOrder) {
  test::ScopedHome home;
  const PlanView view = plan_preflight("p7", sample_plan({}, {}), portable_install(std::nullopt), {});
  EXPECT_EQ(json::to_compact(view),
            R"({"blocked":null,"components":["b","a"],"downloadBytes":0,"hosts":[],"id":"p7",)"
            R"("installId":"inst","steps":[],"title":"Install things","unapprovedHosts":[],)"
            R"("warnings":[{"componentId":null,"kind":"no_checksum","message":"m"}]})");
}

// The URL holds quotes and a newline, the target a backslash and a two-byte UTF-8 letter. Escaping
// makes the output longer than the input, and the direct writer must still match the generic one
// byte for byte.
TEST(PlanView, JsonWithItsRoomIsTheRecordsJson) {
  test::ScopedHome home;
  const PlanView view = plan_preflight(
      "p7",
      sample_plan({download("https://a.example.com/\"quoted\"\n.lua", 7),
                   step::RemoveFile{.target = "Scripts/\u00e9\\x.lua"}},
                  {"a.example.com"}),
      portable_install(std::nullopt), {});
  EXPECT_EQ(plan_view_json(view), json::to_compact(view));
}

// The read ahead is done before the state file changes; taking it reads again.
std::latch* read_done = nullptr;
// Counts down after the read has returned, so whoever waits on the latch knows the old file was
// seen. The pointer is read before the count down, which lets the test clear it once the wait is
// over. Clearing it matters: a second count down on a latch already at zero is undefined
// behaviour.
InstalledContext read_and_tell(const Install& install) {
  InstalledContext read = read_installation(install);
  if (read_done) read_done->count_down();
  return read;
}

TEST(InstalledReadAhead, ReadsAgainWhatChangedMeanwhile) {
  test::ScopedHome home;
  Install install = portable_install(std::nullopt);
  install.resource_dir = home.path() / "portable";
  const fs::path state = component_state_path(install);
  test::write_file(state, R"({"a":{"version":"1.0","files":[]}})");
  EXPECT_TRUE(InstalledReadAhead(install).take().state.contains("a"));

  std::latch done(1);
  read_done = &done;
  InstalledReadAhead changed(install, read_and_tell);
  // Without this wait the file could change before the early read began, and the test would pass
  // without a stale read ever having happened.
  done.wait();
  read_done = nullptr;
  // The key bb makes this text one byte longer than the first, so the two files differ in size as
  // well as in content.
  test::write_file(state, R"({"bb":{"version":"2.0","files":[]}})");
  const InstalledContext taken = changed.take();
  EXPECT_FALSE(taken.state.contains("a"));
  EXPECT_TRUE(taken.state.contains("bb"));
}

// The unapproved list is expected separately from the blocking reason, because it must be filled
// even when another reason is the one named. http_only defaults to empty so that just the rows
// about it mention it.
struct PreflightCase {
  const char* name;
  bool offline;
  std::vector<Step> steps;
  std::vector<std::string> hosts;
  std::optional<std::string> blocked;
  std::vector<std::string> unapproved;
  std::vector<std::string> http_only = {};
};

// The reasons rank as offered only over http, then offline, then unapproved hosts. Offline blocks
// just the plans that have a download: the row with a lone RemoveFile passes. In the first row the
// step's URL points at a.example.com but the plan lists github.com, and nothing is blocked, so the
// plan's host list decides and not the URLs.
TEST(PlanPreflight, FirstReasonWinsAndHostsAlwaysListed) {
  const Step dl = download("https://a.example.com/x", std::nullopt);
  const Step rm = step::RemoveFile{.target = "x"};
  const ApprovedHosts approved({"c.example.com"});
  const std::vector<PreflightCase> cases{
      {"nothing", false, {dl}, {"github.com"}, std::nullopt, {}},
      {"an approved host", false, {dl}, {"a.example.com", "c.example.com"},
       "Downloads from a.example.com are not approved yet. Approve the host to continue.",
       {"a.example.com"}},
      {"offline with a download", true, {dl}, {"a.example.com"}, "Offline mode is on.",
       {"a.example.com"}},
      {"offline without a download", true, {rm}, {}, std::nullopt, {}},
      {"two hosts", false, {dl}, {"a.example.com", "b.example.com"},
       "Downloads from a.example.com, b.example.com are not approved yet. Approve the host to continue.",
       {"a.example.com", "b.example.com"}},
      // No wait and no setting lifts it, so it is named before all the others.
      {"offered only over http, offline and a host to approve", true, {dl}, {"a.example.com"},
       "Default 5 Dark is offered only over http and cannot be downloaded.", {"a.example.com"},
       {"Default 5 Dark"}},
      {"two offered only over http", false, {dl}, {},
       "A is offered only over http and cannot be downloaded. B is offered only over http and "
       "cannot be downloaded.",
       {}, {"A", "B"}},
  };
  for (const PreflightCase& c : cases) {
    // A fresh home for each case keeps the offline setting written by one row from reaching the
    // next.
    test::ScopedHome home;
    if (c.offline) test::write_file(manager_data_dir() / "settings.json", R"({"offline":true})");
    Plan plan = sample_plan(c.steps, c.hosts);
    plan.http_only = c.http_only;
    // No program folder: the REAPER check is never asked.
    const PlanView view = plan_preflight("p1", plan, portable_install(std::nullopt), approved);
    EXPECT_EQ(view.blocked, c.blocked) << c.name;
    EXPECT_EQ(view.unapprovedHosts, c.unapproved) << c.name;
  }
}

// Here a program folder is given, so the REAPER check does run, and finding no REAPER in it must
// not count as a reason to block.
TEST(PlanPreflight, ProgramFolderWithoutReaperIsNotBlocked) {
  test::ScopedHome home;
  const PlanView view = plan_preflight("p1", sample_plan({}, {}), portable_install(home.path()), {});
  EXPECT_EQ(view.blocked, std::nullopt);
}

TEST(RegisterPlan, NumbersInOrderAndStoresTheEntry) {
  test::ScopedHome home;
  Shared st;
  EXPECT_EQ(register_plan(st, sample_plan({}, {}), portable_install(std::nullopt), false).id, "p1");
  EXPECT_EQ(register_plan(st, sample_plan({}, {}), portable_install(std::nullopt), true).id, "p2");
  std::lock_guard lock(st.state_lock);
  // An assertion that stops the test, since at() below would throw on a missing id.
  ASSERT_EQ(st.state.plan_registry.size(), 2u);
  EXPECT_FALSE(st.state.plan_registry.at("p1").new_install);
  EXPECT_TRUE(st.state.plan_registry.at("p2").new_install);
  EXPECT_EQ(st.state.plan_registry.at("p2").install.id, "inst");
}

TEST(BusySlot, OneAtATimeAndEmptiedByTheGuard) {
  Shared st;
  {
    auto first = claim_busy_slot(st, "a");
    ASSERT_TRUE(first);
    // The third argument changes the refusal's wording: with kPlanRunning it speaks of a plan, and
    // by default of a plan or backup.
    auto second = claim_busy_slot(st, "b", kPlanRunning);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), (ApiError{ApiCode::Unsupported, "another plan is already running"}));
    EXPECT_EQ(claim_busy_slot(st, "b").error().message, "another plan or backup is already running");
    // Moved into the operation's task, the slot stays claimed.
    auto moved = std::move(*first);
    // Declared after the guards, this lock is released before they are destroyed at the end of the
    // block. A guard that needs the same lock to empty the slot can then take it.
    std::lock_guard lock(st.state_lock);
    EXPECT_EQ(st.state.running_operation, "a");
  }
  std::lock_guard lock(st.state_lock);
  EXPECT_EQ(st.state.running_operation, std::nullopt);
}

TEST(BusySlot, RacingClaimsOneWins) {
  Shared st;
  // Winners are kept here until the count. A guard dropped inside its thread would free the slot
  // and let a later thread claim it as well, so more than one could win. Each thread writes its
  // own element and the vector is not resized, so the writes need no lock.
  std::vector<std::optional<BusySlot>> slots(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    threads.emplace_back([&, i] {
      if (auto slot = claim_busy_slot(st, "x")) slots[i].emplace(std::move(*slot));
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::ranges::count_if(slots, [](const auto& s) { return s.has_value(); }), 1);
}

CatalogEntry entry(std::string id, bool maker, ComponentKind kind = ComponentKind::Other) {
  CatalogEntry e;
  e.id = std::move(id);
  e.pellwick = maker;
  e.kind = kind;
  return e;
}

// The wildcard becomes the entries with the pellwick flag, in catalog order. Only neighbouring
// repeats are dropped: m1, pw:*, t, x grows to m1, m1, t, t, x and shrinks to m1, t, x, while a,
// a, b, a keeps its last a. The wildcard is case-sensitive, and ids the catalog lacks pass
// through.
TEST(ExpandComponentIds, WildcardAndAdjacentRepeats) {
  Catalog catalog;
  catalog.entries = {entry("m1", true), entry("o", false), entry("t", true, ComponentKind::Theme)};
  const std::vector<std::pair<Ids, Ids>> cases{
      {{"a", "a", "b", "a"}, {"a", "b", "a"}},
      {{"pw:*"}, {"m1", "t"}},
      {{"m1", "pw:*", "t", "x"}, {"m1", "t", "x"}},
      {{"PW:*", "none"}, {"PW:*", "none"}},
      {{}, {}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(expand_component_ids(catalog, in), out);
  EXPECT_EQ(theme_ids(catalog), Ids{"t"});
}


// The throttle's clock, moved by the test.
BackupThrottle::Clock::time_point g_fake_now{std::chrono::hours(1)};
// The throttle is given a plain function, which cannot capture anything, so the time it returns
// has to live in a variable outside it.
BackupThrottle::Clock::time_point fake_now() { return g_fake_now; }

TEST(BackupThrottle, OnePer80MsFinalAndEmptyAlwaysSent) {
  using std::chrono::milliseconds;
  BackupThrottle throttle(&fake_now);
  std::vector<int> sent_at;
  // Reports every 10 ms for 400 ms, done below total.
  for (int t = 0; t <= 400; t += 10) {
    g_fake_now = BackupThrottle::Clock::time_point(std::chrono::hours(1) + milliseconds(t));
    if (throttle.pass({.done = 1, .total = 100})) sent_at.push_back(t);
  }
  // A report exactly 80 ms after the last one sent passes; one at 70 ms does not.
  EXPECT_EQ(sent_at, (std::vector<int>{0, 80, 160, 240, 320, 400}));
  // The final report 1 ms after an event, and one with total 0, are sent.
  g_fake_now += milliseconds(1);
  EXPECT_TRUE(throttle.pass({.done = 100, .total = 100}));
  EXPECT_TRUE(throttle.pass({.done = 0, .total = 0}));
  EXPECT_FALSE(throttle.pass({.done = 5, .total = 100}));
  g_fake_now += milliseconds(79);
  // Shows that the final and the empty report restart the wait. They went out at 401 ms, so at 480
  // ms just 79 have passed; counted from the event at 400 ms, this report would already be due.
  EXPECT_FALSE(throttle.pass({.done = 5, .total = 100}));
  g_fake_now += milliseconds(1);
  EXPECT_TRUE(throttle.pass({.done = 5, .total = 100}));
}

TEST(ProgressEvent, PercentLogAndKeys) {
  struct Case {
    ApplyProgress report;
    bool log;
    std::string_view json;
  };
  // The smallest index whose product with 100 no longer fits in 64 bits. A wrapped product would
  // be 84 and give 0 percent, where 100 is expected even though the index is one below the count.
  // A count of 0 also gives 100.
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max() / 100 + 1;
  // Braces are doubled because fmt reads single ones as placeholders. The case holds a string_view
  // of this text, so the string must outlive the table.
  const std::string big_json = fmt::format(
      R"({{"bytesDone":null,"count":{},"index":{},"label":"x","log":"x","percent":100,"planId":"p1"}})", big + 1, big);
  const Case cases[] = {
      {{"Done", 0, 0}, true,
       R"({"bytesDone":null,"count":0,"index":0,"label":"Done","log":"Done","percent":100,"planId":"p1"})"},
      {{"Install a", 1, 3}, false,
       R"({"bytesDone":null,"count":3,"index":1,"label":"Install a","log":null,"percent":33,"planId":"p1"})"},
      {{"x", big, big + 1}, true, big_json},
  };
  for (const Case& c : cases) EXPECT_EQ(progress_event_json("p1", c.report, c.log), c.json);
}

// There is no separate success argument: ok is true exactly when no error is passed. The journal
// id is independent of that, and a cancelled run can still name one.
TEST(ApplyDone, OkAndFailed) {
  EXPECT_EQ(apply_done_json("p2", std::nullopt, std::nullopt),
            R"({"error":null,"journalId":null,"ok":true,"planId":"p2"})");
  EXPECT_EQ(apply_done_json("p2", ApiError{ApiCode::Cancelled, "cancelled: cancelled"}, "j1"),
            R"({"error":{"code":"cancelled","message":"cancelled: cancelled"},"journalId":"j1","ok":false,"planId":"p2"})");
}

// The same row has two key orders: declared order when written alone, and byte order inside a
// list. totalBytes adds up size, 10 + 10 = 20, and not bytes, which would give 14.
TEST(BackupRows, DeclaredOrderAloneByteOrderInLists) {
  const BackupRow row{"a.zip", "2026-01-01T00:00:00Z", 10, "manual", "L", 2, 7, 0, true};
  EXPECT_EQ(json::to_compact(row),
            R"({"id":"a.zip","created":"2026-01-01T00:00:00Z","size":10,"kind":"manual","label":"L","files":2,"bytes":7,"skipped":0,"verified":true})");
  EXPECT_EQ(json::to_compact(backup_list("/b", true, {row, row})),
            R"({"dir":"/b","isDefault":true,"items":[)"
            R"({"bytes":7,"created":"2026-01-01T00:00:00Z","files":2,"id":"a.zip","kind":"manual","label":"L","size":10,"skipped":0,"verified":true},)"
            R"({"bytes":7,"created":"2026-01-01T00:00:00Z","files":2,"id":"a.zip","kind":"manual","label":"L","size":10,"skipped":0,"verified":true}],"totalBytes":20})");
}

TEST(RunGuarded, ThrowingWorkIsOtherAndTheSlotIsFreed) {
  Shared st;
  {
    auto slot = claim_busy_slot(st, "i1");
    ASSERT_TRUE(slot);
    // The work throws instead of returning an error, and run_guarded must turn that into a Result
    // whose message is the exception's own text. The slot's guard is still alive here and frees
    // the slot when the block ends.
    auto result = run_guarded([]() -> Result<int> { throw std::runtime_error("boom"); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (ApiError{ApiCode::Other, "boom"}));
  }
  EXPECT_FALSE(st.state.running_operation);
}

}  // namespace
}  // namespace orvn::app
