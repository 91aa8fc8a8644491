// The dispatcher: which names are commands and how each runs, the argument
// readers' refusals, and the answer of every call, also from failed tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "dispatch.hpp"
#include "manager/folders.hpp"
#include "support/null_app.hpp"
#include "support/recording_outbox.hpp"
#include "support/testutil.hpp"

namespace orvn::app {
namespace {

using test::RecordingOutbox;

// The folder dialog waits until the test lets the title "wait" through;
// the file manager fails the way a broken service would.
class FakeApp final : public test::NullApp {
 public:
  ServiceResult reveal_folder(const std::string&) override {
    throw std::runtime_error("the opener fell over");
  }
  // Calls done on the calling thread. "wait" falls through after the release and yields
  // "/picked/wait". get_future may be called only once per promise, so one FakeApp can serve a
  // single "wait" call; a second would throw std::future_error.
  void pick_folder(const std::string& title, FolderCallback done) override {
    if (title == "wait") release.get_future().wait();
    if (title == "none") return done(std::nullopt);
    done("/picked/" + title);
  }
  ServiceResult open_url(const std::string&) override {
    return std::unexpected("no browser here");
  }
  void request_exit(int code) override { exit_code = code; }
  std::promise<void> release;
  std::atomic<int> exit_code{-1};
};

// Member order matters. env is built from shared, app and runtime and so must follow them.
// Destruction runs backwards, so runtime goes before the app and the outbox that its tasks use.
struct Harness {
  RecordingOutbox outbox;
  FakeApp app;
  Shared shared;
  Runtime runtime;
  CommandEnv env{shared, app, runtime};

  // Returns what dispatch_command returns: false for an unknown name. The parse result is
  // dereferenced unchecked, so args must be valid JSON.
  bool call(RequestId id, std::string name, std::string_view args = "{}") {
    return dispatch_command(Request(id, std::move(name), *parse_args(args), outbox), env);
  }
  // The answer of one call made alone.
  Answer answer_of(std::string name, std::string_view args) {
    // wait_for(0) serves as a snapshot of the answers so far. With two present, the new call gets
    // id 3, the wait is for three answers, and index 2 is read. Another call still running could
    // land at that index, hence the rule that the call is made alone.
    const std::size_t before = outbox.wait_for(0).size();
    EXPECT_TRUE(call(before + 1, std::move(name), args));
    return outbox.wait_for(before + 1).at(before).answer;
  }
};

// The array size must be kept in step with the list. Too many names do not compile; too few leave
// empty names at the end, which the lookup test then reports because "" is no command.
constexpr std::array<std::string_view, 16> SYNC = {
    "remove_install", "reapack_repo_ids",     "get_settings",
    "set_settings",   "list_profiles",        "save_profile",
    "delete_profile", "list_notes",           "set_note",
    "set_pinned",     "plan_repo_to_reapack", "approve_plan_hosts",
    "cancel_apply",   "list_journals",        "app_info",
    "open_url"};
constexpr std::array<std::string_view, 27> ASYNC = {
    "add_install",      "rename_install",   "relocate_install",  "list_installs",
    "launch_reaper",    "overview",         "catalog",           "refresh_sources",
    "browse_packages",  "list_repos",       "add_repo",          "set_repo_enabled",
    "remove_repo",      "plan_action",      "plan_update_all",   "plan_profile",
    "new_install_plan", "apply_plan",       "undo_journal",      "list_backups",
    "create_backup",    "restore_backup",   "delete_backup",     "open_path",
    "pick_folder",      "app_update_check", "app_update_install"};

TEST(Dispatch, KnowsExactlyTheFortyThreeNamesWithTheirModes) {
  for (auto name : SYNC) {
    ASSERT_NE(find_command(name), nullptr) << name;
    // The ASSERT above returns from the test on a null pointer, so this dereference is reached
    // only for a name that was found.
    EXPECT_EQ(find_command(name)->mode, Mode::Sync) << name;
  }
  for (auto name : ASYNC) {
    ASSERT_NE(find_command(name), nullptr) << name;
    EXPECT_EQ(find_command(name)->mode, Mode::Async) << name;
  }
  // Near misses: wrong case, trailing space, a shortened name, a lengthened one. The last view is
  // 11 long, the 10 letters of list_notes plus a NUL, so a comparison that stops at the NUL would
  // wrongly match it.
  for (std::string_view other : std::initializer_list<std::string_view>{
           "", "App_info", "app_info ", "catalo", "catalogs", "plan_repo_to_reapack_",
           std::string_view("list_notes\0", 11)}) {
    EXPECT_EQ(find_command(other), nullptr) << other;
  }
}

TEST(Dispatch, AnUnknownNameIsLeftToTheFrontEndUnanswered) {
  Harness h;
  EXPECT_FALSE(h.call(1, "List_notes"));
  // Waiting for idle first means that an answer sent late by a background task would already be in
  // the outbox when it is checked for emptiness.
  h.runtime.wait_idle();
  EXPECT_TRUE(h.outbox.wait_for(0).empty());
  EXPECT_EQ(not_found_text("List_notes"), "Command List_notes not found");
}

TEST(Dispatch, SyncCommandsAnswerOnTheCallingThreadBeforeReturning) {
  test::ScopedHome home;
  Harness h;
  ASSERT_TRUE(h.call(7, "list_notes"));
  // Asks for zero answers on purpose: the reply must already be there when call returns.
  // wait_for(1) would also accept one that arrives later from another thread.
  auto replies = h.outbox.wait_for(0);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].id, 7u);
  EXPECT_EQ(std::get<Ok>(replies[0].answer).json, "{}");
  EXPECT_EQ(h.outbox.threads()[0], std::this_thread::get_id());
}

TEST(Dispatch, AsyncCommandsNeverWaitForEachOther) {
  Harness h;
  // This call blocks inside FakeApp::pick_folder until release is set. If both calls shared one
  // worker, the second could not answer and the wait for a first answer would not be met.
  ASSERT_TRUE(h.call(1, "pick_folder", R"({"title":"wait"})"));
  ASSERT_TRUE(h.call(2, "pick_folder", R"({"title":"at once"})"));
  auto first = h.outbox.wait_for(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].id, 2u);
  EXPECT_EQ(std::get<Ok>(first[0].answer).json, R"("/picked/at once")");
  h.app.release.set_value();
  auto both = h.outbox.wait_for(2);
  ASSERT_EQ(both.size(), 2u);
  // The outbox keeps answers in order of arrival, not of request, so the call made first comes
  // second.
  EXPECT_EQ(both[1].id, 1u);
  EXPECT_NE(h.outbox.threads()[0], std::this_thread::get_id());
}

TEST(Dispatch, EveryCallIsAnsweredEvenWhenItsWorkFails) {
  Harness h;
  test::ScopedHome home;
  // The expected answer can come only from reveal_folder, so open_path has to get that far; the
  // folder is created before its path is passed. The exception thrown there must come back as an
  // ordinary ApiError carrying its text.
  std::filesystem::create_directories(app_data_dir());
  EXPECT_EQ(h.answer_of("open_path", R"({"path":")" + app_data_dir().string() + "\"}"),
            Answer(ApiError{ApiCode::Other, "the opener fell over"}));
  // A pick that ends without a folder is a success with JSON null, not an error.
  EXPECT_EQ(h.answer_of("pick_folder", R"({"title":"none"})"), Answer(Ok{"null"}));
  EXPECT_EQ(h.answer_of("open_url", R"({"url":"https://x"})"),
            Answer(ApiError{ApiCode::Other, "no browser here"}));
  EXPECT_EQ(h.answer_of("apply_plan", R"({"planId":"p1","dryRun":true})"),
            Answer(ApiError{ApiCode::NotFound, "plan not found"}));

  // A separate outbox keeps this answer apart from those of the harness. It must outlive the
  // Request, which sends its closing answer when it is destroyed unanswered at the end of the
  // inner scope.
  RecordingOutbox outbox;
  { Request dropped(9, "overview", {}, outbox); }
  EXPECT_EQ(outbox.wait_for(1).at(0).answer,
            Answer(ApiError{ApiCode::Other, "overview ended without an answer"}));
}

// Accepted arguments reach the command, which answers in its own words;
// refused ones get the bridge's plain text.
struct ArgCase {
  std::string_view command;
  std::string_view args;
  std::string_view refusal;  // empty: accepted
};

TEST(Dispatch, ArgumentsAreReadOrRefusedWithTheReadersWords) {
  // The rows pin these rules: an optional key may be null, as `name` is, while a required one such
  // as `id` refuses null. Variant names are case-sensitive, so `Install` fails where `install` is
  // listed. `portable` is written as a map with one key whose value is null. `query` may be an
  // object or an array, yet seven elements are too many. A refusal names the parameter first, then
  // the command.
  const ArgCase cases[] = {
      {"add_repo", R"({})",
       "invalid args `url` for command `add_repo`: command add_repo missing required key url"},
      {"add_repo", R"({"url":5})",
       "invalid args `url` for command `add_repo`: invalid type: integer `5`, expected a string"},
      {"add_repo", R"({"url":"https://a.example/index.xml","name":null})", ""},
      {"add_repo", R"({"url":"u","approveHost":"yes"})",
       "invalid args `approveHost` for command `add_repo`: invalid type: string \"yes\", expected "
       "a boolean"},
      {"rename_install", R"({"id":null,"label":"x"})",
       "invalid args `id` for command `rename_install`: invalid type: null, expected a string"},
      // The first parameter that fails ends the reading.
      {"rename_install", R"({"id":1,"label":2})",
       "invalid args `id` for command `rename_install`: invalid type: integer `1`, expected a "
       "string"},
      {"refresh_sources", R"({"force":1.0})",
       "invalid args `force` for command `refresh_sources`: invalid type: floating point `1.0`, "
       "expected a boolean"},
      {"plan_action", R"({"installId":"standard","action":"Install","ids":[]})",
       "invalid args `action` for command `plan_action`: unknown variant `Install`, expected one "
       "of `install`, `update`, `remove`, `reinstall`, `repair`"},
      {"plan_action",
       R"({"installId":"standard","action":"repair","ids":["a"],"skipRequires":null})", ""},
      {"plan_action", R"({"installId":"standard","action":"repair","ids":[1]})",
       "invalid args `ids` for command `plan_action`: invalid type: integer `1`, expected a "
       "string"},
      {"new_install_plan", R"({"kind":{"portable":null},"components":[],"theme":false})", ""},
      {"new_install_plan", R"({"kind":"Portable","components":[],"theme":false})",
       "invalid args `kind` for command `new_install_plan`: unknown variant `Portable`, expected "
       "`standard` or `portable`"},
      {"new_install_plan", R"({"kind":{"portable":true},"components":[],"theme":false})",
       "invalid args `kind` for command `new_install_plan`: invalid type: boolean `true`, expected "
       "unit"},
      {"new_install_plan", R"({"kind":{},"components":[],"theme":false})",
       "invalid args `kind` for command `new_install_plan`: invalid value: map, expected map with "
       "a single key"},
      {"new_install_plan", R"({"kind":1,"components":[],"theme":false})",
       "invalid args `kind` for command `new_install_plan`: invalid type: integer `1`, expected "
       "string or map"},
      {"browse_packages", R"({"installId":"s","query":[]})", ""},
      {"browse_packages", R"({"installId":"s","query":{"limit":-1}})",
       "invalid args `query` for command `browse_packages`: invalid value: integer `-1`, expected "
       "u64"},
      {"browse_packages", R"({"installId":"s","query":["","","","",0,0,0]})",
       "invalid args `query` for command `browse_packages`: invalid length 7, expected fewer "
       "elements in array"},
      {"browse_packages", R"({"installId":"s","query":"all"})",
       "invalid args `query` for command `browse_packages`: invalid type: string \"all\", expected "
       "struct BrowseQuery"},
      {"restore_backup", R"({"installId":"s","backupId":"b.zip"})", ""},
      // A repeated key keeps its later value.
      {"apply_plan", R"({"planId":"p1","dryRun":"no","dryRun":false})", ""},
  };
  // Accepted rows really run their commands, so the temporary home is set up before the harness
  // and, being declared first, outlives it.
  test::ScopedHome home;
  Harness h;
  for (const ArgCase& c : cases) {
    const Answer got = h.answer_of(std::string(c.command), c.args);
    // Accepted means only that the answer is no Refusal. An ApiError passes too: apply_plan with
    // the unknown plan p1 gets past its arguments and then fails in the command's own words.
    if (c.refusal.empty()) {
      EXPECT_FALSE(std::holds_alternative<Refusal>(got)) << c.command << " " << c.args;
    } else {
      EXPECT_EQ(got, Answer(Refusal{std::string(c.refusal)})) << c.command << " " << c.args;
    }
  }
}

// The input has keys b, a, b. Sorting and keeping the later duplicate leaves a, then b with the
// array as its value instead of 1.
TEST(Dispatch, RequestArgumentsHaveUniqueSortedKeysAtEveryDepth) {
  auto v = parse_args(R"({"b":1,"a":{"y":1,"x":2,"y":3},"b":[{"k":1,"k":2}]})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members.size(), 2u);
  EXPECT_EQ(v->members[0].key, "a");
  EXPECT_EQ(v->members[1].key, "b");
  // Nested objects follow the same rule: y:1, x:2, y:3 becomes x:2, y:3.
  const auto& a = v->members[0].value.members;
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].key, "x");
  EXPECT_EQ(a[1].value.unsigned_, 3u);
  // Objects inside arrays are covered as well: k:1, k:2 shrinks to the single member k:2.
  const auto& inner = v->members[1].value.items.at(0).members;
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].value.unsigned_, 2u);
}

}  // namespace
}  // namespace orvn::app
