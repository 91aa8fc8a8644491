// The component state file: both loads, the save with its copy of the
// previous file, and the damaged file moved aside only by a change.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "exec/state.hpp"
#include "support/testutil.hpp"

namespace orvn {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// `dir` is declared before `install` because members are initialised in that order and `install`
// takes its resource folder from it. The constructor makes the resource folder but not the working
// folder below it, so a test can tell whether a load or a save created that.
struct Installation {
  TempDir dir;
  Install install{"p-0123456789ab", "P",          InstallKind::Portable,
                  Platform{},       std::nullopt, dir / "res"};
  Installation() { fs::create_directories(install.resource_dir); }
  fs::path work() const { return install.resource_dir / "Orvenast"; }
  fs::path file() const { return work() / "state.json"; }
  // Throws when the working folder doesn't exist, so call it only after something has been written
  // there.
  std::set<std::string> work_files() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(work())) names.insert(e.path().filename().string());
    return names;
  }
};

// One file has a digest text and the other an empty one; both forms have to be stored.
const ComponentState kSws{
    {{"UserPlugins/reaper_sws-x64.so", std::string(64, 'a')}, {"Scripts/sws.lua", ""}},
    "2025-03-01T14:05:02Z",
    "2.14.0.3"};

// Two blanks of indentation, sorted keys, each file as a pair of texts, and no line feed at the
// end. The comparison is by bytes, so a change of the writer's settings shows here.
constexpr std::string_view kSwsText = R"({
  "sws": {
    "files": [
      [
        "UserPlugins/reaper_sws-x64.so",
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
      ],
      [
        "Scripts/sws.lua",
        ""
      ]
    ],
    "time": "2025-03-01T14:05:02Z",
    "version": "2.14.0.3"
  }
})";

TEST(ComponentState, MissingFileIsEmptyAndNothingIsCreated) {
  Installation x;
  EXPECT_TRUE(load_component_state(x.install).empty());
  auto for_apply = load_component_state_for_apply(x.install);
  ASSERT_TRUE(for_apply);
  EXPECT_TRUE(for_apply->empty());
  EXPECT_TRUE(fs::is_empty(x.install.resource_dir)) << "reading created something";
}

TEST(ComponentState, SavedEntryHasItsExactFileForm) {
  Installation x;
  ASSERT_TRUE(save_component_state(x.install, {{"sws", component_state_json(kSws)}}));
  EXPECT_EQ(read_file(x.file()), kSwsText);
  EXPECT_EQ(x.work_files(), std::set<std::string>{"state.json"})
      << "no copy without an earlier file";
  EXPECT_EQ(load_component_state(x.install),
            (ComponentStateMap{{"sws", component_state_json(kSws)}}));

  // Saving an empty state writes an empty object; it doesn't remove the file.
  ASSERT_TRUE(save_component_state(x.install, {}));
  EXPECT_EQ(read_file(x.file()), "{}");
}

TEST(ComponentState, EntriesOfAnyFormSurviveALoadAndASave) {
  Installation x;
  // Keys out of order, entries no reader of this build understands.
  const std::string text = R"({"zeta": 5, "Alpha": [1, -2, 18446744073709551615],
    "\u00e4": {"version": "1", "extra": {"b": null, "a": true}}, "beta": "x", "b": 1.5})";
  write_file(x.file(), text);
  auto state = load_component_state_for_apply(x.install);
  ASSERT_TRUE(state);
  ASSERT_TRUE(save_component_state(x.install, *state));
  EXPECT_EQ(read_file(x.file()), R"({
  "Alpha": [
    1,
    -2,
    18446744073709551615
  ],
  "b": 1.5,
  "beta": "x",
  "zeta": 5,
  "ä": {
    "extra": {
      "a": true,
      "b": null
    },
    "version": "1"
  }
})");
  // The copy holds the earlier bytes as they were, with their spacing and escapes, and is not a
  // second output of the writer.
  EXPECT_EQ(read_file(x.file().string() + ".bak"), text);
}

TEST(ComponentState, EachSaveKeepsThePreviousFileAsBak) {
  Installation x;
  ASSERT_TRUE(save_component_state(x.install, {{"a", 1}}));
  const std::string first = read_file(x.file());
  ASSERT_TRUE(save_component_state(x.install, {{"b", 2}}));
  EXPECT_EQ(read_file(x.file().string() + ".bak"), first);
  ASSERT_TRUE(save_component_state(x.install, {{"c", 3}}));
  // Only one generation is kept: after the third save the copy holds the second state, and the
  // first is gone.
  EXPECT_EQ(read_file(x.file().string() + ".bak"), "{\n  \"b\": 2\n}");
  EXPECT_EQ(x.work_files(), (std::set<std::string>{"state.json", "state.json.bak"}));
}

TEST(ComponentState, DamagedFileIsLeftByViewsAndMovedAsideByAChange) {
  // The time in the name has no colons. The optional number at the end leaves room for a second
  // file in the same second.
  const std::regex aside_name(R"(state\.json\.corrupt-\d{4}-\d{2}-\d{2}T\d{6}Z(-\d+)?)");
  for (const std::string damaged :
       {"[]", "\"x\"", "not json", "{\"a\": 1,}", "", "{\"a\": \"\xff\"}", "\xef\xbb\xbf{}"}) {
    Installation x;
    write_file(x.file(), damaged);
    // The view comes first, on the same file that the change then moves. In the other order there
    // would be nothing left to show that a view leaves the file alone.
    EXPECT_TRUE(load_component_state(x.install).empty()) << damaged;
    EXPECT_EQ(read_file(x.file()), damaged) << "a view changed the file";

    auto state = load_component_state_for_apply(x.install);
    ASSERT_TRUE(state) << damaged;
    EXPECT_TRUE(state->empty());
    EXPECT_FALSE(fs::exists(x.file()));
    const auto names = x.work_files();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(*names.begin(), aside_name)) << *names.begin();
    EXPECT_EQ(read_file(x.work() / *names.begin()), damaged);
  }
}

// Both files are normally moved within one second and so get the same time in their names.
// Comparing the contents shows that both survived, whatever they are called.
TEST(ComponentState, ASecondDamagedFileNeverReplacesTheFirstCopy) {
  Installation x;
  write_file(x.file(), "[1]");
  ASSERT_TRUE(load_component_state_for_apply(x.install));
  write_file(x.file(), "[2]");
  ASSERT_TRUE(load_component_state_for_apply(x.install));
  std::set<std::string> kept;
  for (const auto& name : x.work_files()) kept.insert(read_file(x.work() / name));
  EXPECT_EQ(kept, (std::set<std::string>{"[1]", "[2]"}));
}

TEST(ComponentState, UnreadableFileFailsOnlyForAChange) {
  Installation x;
  // Here the content is unknown, not damaged. A view shows an empty state, but a change has to
  // stop, since going on from an empty state would drop whatever was recorded.
  fs::create_directories(x.file());  // a folder where the file should be
  EXPECT_TRUE(load_component_state(x.install).empty());
  auto state = load_component_state_for_apply(x.install);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message(), "io " + x.file().string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(x.file())) << "an unreadable file is not moved aside";
}

TEST(ComponentState, SaveFailureNamesTheFolderAndChangesNothing) {
  Installation x;
  write_file(x.work(), "a file where the working folder should be");
  auto saved = save_component_state(x.install, {{"a", 1}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ErrorKind::Io);
  // Only the start is compared, because the rest is the system's own reason.
  EXPECT_TRUE(saved.error().message().starts_with("io " + x.work().string() + ": "))
      << saved.error().message();
  EXPECT_EQ(read_file(x.work()), "a file where the working folder should be");
}

TEST(ComponentState, RecordedFilesTakeTheFirstTextOfEachPair) {
  // An element counts when it is an array that begins with a text, so ["d.lua"] and ["e.lua", 2,
  // 3] are taken. The bare "b.lua", [1, "c.lua"] and [] are passed over without failing the rest.
  const auto entry = nlohmann::json::parse(R"({"version": "1", "files": [
      ["a.lua", "x"], "b.lua", [1, "c.lua"], ["d.lua"], [], ["e.lua", 2, 3]]})");
  EXPECT_EQ(recorded_files(entry), (std::vector<std::string>{"a.lua", "d.lua", "e.lua"}));
  EXPECT_EQ(recorded_files(component_state_json(kSws)),
            (std::vector<std::string>{"UserPlugins/reaper_sws-x64.so", "Scripts/sws.lua"}));
  // An entry without a list of files, or one that is no object at all, gives an empty list and no
  // exception.
  for (const char* other : {R"({"files": "a.lua"})", R"({"version": "1"})", "5", R"(["a.lua"])"}) {
    EXPECT_TRUE(recorded_files(nlohmann::json::parse(other)).empty()) << other;
  }
}

}  // namespace
}  // namespace orvn
