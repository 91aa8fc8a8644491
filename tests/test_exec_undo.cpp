// Undoing the newest change: round trips over every record kind, what the
// user changed since (left alone and reported), refusals, hostile journals,
// the journal listing, and an undo killed half-way and tried again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "exec/execute.hpp"
#include "exec/ini.hpp"
#include "exec/journal_files.hpp"
#include "exec/state.hpp"
#include "exec/undo.hpp"
#include "support/exec_fixture.hpp"
#include "support/fake_http.hpp"

namespace orvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;

class Undos : public ::testing::Test {
 protected:
  Undos() {
    install.id = "p-test";
    install.resource_dir = dir / "res";
    for (const auto& [name, body] : test::fixture_downloads()) http.serve(test::fixture_url(name), body);
  }
  // The fixture folder, its snapshot, and the journal of the fixture plan applied to it.
  Journal apply_fixture_plan() {
    test::make_fixture(install.resource_dir);
    snapshot();
    Plan plan = new_plan(install.id, "Every kind");
    plan.steps = test::fixture_steps();
    auto journal = execute_plan(plan, install, http, [](const ApplyProgress&) {}, [](const std::string&) {}, 10, env);
    EXPECT_TRUE(journal) << journal.error().message();
    return *journal;
  }
  void snapshot() {
    tree = test::tree_snapshot(install.resource_dir);
    rows = test::registry_rows(install.resource_dir);
    state = load_component_state(install);
  }
  void expect_as_before() {
    EXPECT_EQ(test::tree_snapshot(install.resource_dir), tree);
    EXPECT_EQ(test::registry_rows(install.resource_dir), rows);
    EXPECT_EQ(load_component_state(install), state);
  }
  Result<UndoResult> undo(const Journal& journal) { return undo_last_change(journal, install, env); }
  Journal stored(const std::string& id) { return *read_journal(read_file(journal_path(install, id))); }
  fs::path res(std::string_view rel) const { return install.resource_dir / rel; }

  TempDir dir;
  Install install;
  test::FakeHttp http;
  CancelFlag cancel;
  RunEnv env{&cancel, [](const fs::path&) { return std::optional<std::uint32_t>(); }};
  std::map<std::string, std::string> tree;
  std::vector<RegSpec> rows;
  ComponentStateMap state;
};

TEST_F(Undos, RoundTripsEveryKindOnLatin1AndCrlfKeyMapsAndARealRegistry) {
  struct Variant {
    std::string name;
    std::string key_map;  // empty: the fixture's Latin-1 LF file
    bool real_registry;
  };
  const std::vector<Variant> variants = {
      {"latin-1 key map", "", false},
      {"crlf key map", "KEY 1 65 _x 0\r\nSCR 4 0 RS_old \"Custom: gone.lua\" old/gone.lua\r\n", false},
      {"real registry", "", true},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    fs::remove_all(install.resource_dir);
    if (v.real_registry) {
      const auto real = test::realdata_dir();
      if (!real) continue;  // the other variants still ran
      fs::create_directories(res("ReaPack"));
      fs::copy_file(*real / "portable-win64/ReaPack/registry.db", res("ReaPack/registry.db"));
      fs::permissions(res("ReaPack/registry.db"), fs::perms::owner_write, fs::perm_options::add);
    }
    if (!v.key_map.empty()) write_file(res("reaper-kb.ini"), v.key_map);
    const Journal journal = [&] {
      if (v.key_map.empty()) return apply_fixture_plan();
      // make_fixture writes its own key map; put this variant's back before the plan runs.
      test::make_fixture(install.resource_dir);
      write_file(res("reaper-kb.ini"), v.key_map);
      snapshot();
      Plan plan = new_plan(install.id, "Every kind");
      plan.steps = test::fixture_steps();
      return *execute_plan(plan, install, http, [](const ApplyProgress&) {}, [](const std::string&) {}, 10, env);
    }();
    ASSERT_NE(test::tree_snapshot(install.resource_dir), tree);
    auto result = undo(journal);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, (UndoResult{journal.applied.size(), {}}));
    expect_as_before();
    EXPECT_TRUE(stored(journal.id).undone);
    auto again = undo(stored(journal.id));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "journal already undone");
  }
}

// An undone program update must leave the program executable.
TEST_F(Undos, AFilePutBackGetsTheModeOfItsCopy) {
  test::make_fixture(install.resource_dir);
  fs::permissions(res("Scripts/B/b.lua"), fs::perms(0755));
  snapshot();
  Plan plan = new_plan(install.id, "one");
  plan.steps = {test::fixture_steps()[1], test::fixture_steps()[5]};
  const Journal journal = *execute_plan(plan, install, http, [](const ApplyProgress&) {}, [](const std::string&) {},
                                        10, env);
  fs::permissions(res("Scripts/B/b.lua"), fs::perms(0600));
  ASSERT_TRUE(undo(journal));
  expect_as_before();
  EXPECT_EQ(fs::status(res("Scripts/B/b.lua")).permissions(), fs::perms(0755));
}

TEST_F(Undos, WhatTheUserChangedSinceIsLeftAndListed) {
  const Journal journal = apply_fixture_plan();
  write_file(res("Scripts/A/a.lua"), "-- edited by the user\n");  // placed by the change
  write_file(res("Effects/old.jsfx"), "desc: re-created\n");      // removed by the change
  write_file(res("reaper.ini"), "[reaper]\r\nundomax=75\r\n");    // value set by the change
  {
    auto registry = open_registry_for_writing(install.resource_dir);
    RegSpec upgraded = test::fixture_spec("a.lua", {{"Scripts/A/a.lua", 1, 1}});
    upgraded.version = "1.1";
    ASSERT_TRUE(registry_upsert_entry(*registry, upgraded));
  }
  auto result = undo(journal);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->skipped, (std::vector<std::string>{"Record pkg:a", "Register package a.lua",
                                                       "Set reaper.ini undomax", "Remove Effects/old.jsfx",
                                                       "Install Scripts/A/a.lua"}));
  EXPECT_EQ(result->reverted, journal.applied.size() - 5);
  EXPECT_EQ(read_file(res("Scripts/A/a.lua")), "-- edited by the user\n");
  EXPECT_EQ(read_file(res("Effects/old.jsfx")), "desc: re-created\n");
  EXPECT_TRUE(load_component_state(install).contains("pkg:a"));
  EXPECT_TRUE(stored(journal.id).undone);  // nothing failed
}

TEST_F(Undos, AMissingCopyFailsAndKeepsTheJournalUndoable) {
  const Journal journal = apply_fixture_plan();
  const fs::path copy = work_dir(install) / "backup" / journal.id / "files/Scripts/B/b.lua";
  fs::remove(copy);
  auto result = undo(journal);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->skipped,
            (std::vector<std::string>{fmt::format("Install Scripts/B/b.lua: io {}: No such file or directory (os error 2)",
                                                  copy.string())}));
  EXPECT_FALSE(stored(journal.id).undone);
  EXPECT_EQ(read_file(res("Scripts/B/b.lua")), test::fixture_downloads().at("b.lua"));
}

// A key map or reapack.ini the undo could not write refuses the whole undo
// before its first change, rather than failing half-way after files and
// registry rows were put back.
TEST_F(Undos, AConfigFileThatCannotBeWrittenRefusesTheUndoBeforeAnyChange) {
  struct Case {
    std::string file;
    bool dangling_link;  // else a folder in its place
  };
  for (const Case& c : std::vector<Case>{{"reaper-kb.ini", false}, {"reaper-kb.ini", true},
                                         {"reapack.ini", false}, {"reapack.ini", true}}) {
    SCOPED_TRACE(c.file + (c.dangling_link ? " as a dangling link" : " as a folder"));
    fs::remove_all(install.resource_dir);
    const Journal journal = apply_fixture_plan();
    fs::remove(res(c.file));
    if (c.dangling_link) fs::create_symlink(dir / "nowhere.ini", res(c.file));
    else fs::create_directory(res(c.file));
    const auto tree_now = test::tree_snapshot(install.resource_dir);
    const auto rows_now = test::registry_rows(install.resource_dir);
    auto result = undo(journal);
    ASSERT_FALSE(result);
    EXPECT_EQ(test::tree_snapshot(install.resource_dir), tree_now);
    EXPECT_EQ(test::registry_rows(install.resource_dir), rows_now);
    EXPECT_FALSE(stored(journal.id).undone);
  }
}

// A portable folder moved after the change, and recorded at its new place:
// the journal's copies are found below the folder as it stands now.
TEST_F(Undos, TheUndoFollowsAMovedFolder) {
  const Journal journal = apply_fixture_plan();
  const fs::path moved = dir / "moved" / "res";
  fs::create_directories(moved.parent_path());
  fs::rename(install.resource_dir, moved);
  install.resource_dir = moved;
  auto result = undo(journal);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, (UndoResult{journal.applied.size(), {}}));
  expect_as_before();
  EXPECT_TRUE(stored(journal.id).undone);
}

// Configuration files kept in a dotfiles folder and linked into the resource
// folder: the change and its undo write the files the links point to, and
// the links stay.
TEST_F(Undos, LinkedConfigurationFilesStayLinked) {
  test::make_fixture(install.resource_dir);
  const fs::path dotfiles = dir / "dotfiles";
  fs::create_directories(dotfiles);
  const auto real = test::realdata_dir();
  if (real) fs::copy_file(*real / "linux-dotfiles/reaper-kb.ini", res("reaper-kb.ini"), fs::copy_options::overwrite_existing);
  for (const std::string name : {"reaper-kb.ini", "reaper.ini", "reapack.ini"}) {
    fs::rename(res(name), dotfiles / name);
    fs::create_symlink(dotfiles / name, res(name));
  }
  std::map<std::string, std::string> before;
  for (const auto& e : fs::directory_iterator(dotfiles)) before[e.path().filename()] = read_file(e.path());
  Plan plan = new_plan(install.id, "linked");
  plan.steps = {step::IniSet{"reaper.ini", "reaper", "undomax", "200"}, step::KbScriptAdd{0, "A/a.lua", "RS_a"},
                step::KbScriptRemove{0, "old/gone.lua"}, step::ReapackRemote{"Repo", "https://gitlab.com/new.xml"}};
  auto journal = execute_plan(plan, install, http, [](const ApplyProgress&) {}, [](const std::string&) {}, 10, env);
  ASSERT_TRUE(journal) << journal.error().message();
  for (const auto& [name, bytes] : before) {
    EXPECT_TRUE(fs::is_symlink(res(name))) << name;
    EXPECT_NE(read_file(dotfiles / name), bytes) << name;
  }
  EXPECT_NE(read_file(dotfiles / "reaper-kb.ini").find("RS_a"), std::string::npos);
  auto result = undo(*journal);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, (UndoResult{plan.steps.size(), {}}));
  for (const auto& [name, bytes] : before) {
    EXPECT_TRUE(fs::is_symlink(res(name))) << name;
    EXPECT_EQ(read_file(dotfiles / name), bytes) << name;
  }
}

// A remote the user wrote by hand, without a size line: the new remote takes
// a number of its own, and the undo gives the file back byte for byte. The
// same holds for the real file of eight remotes.
TEST_F(Undos, AddedRemotesGoBackWithTheSizeLine) {
  std::vector<std::pair<std::string, std::string>> files = {
      {"hand-written", "[remotes]\r\nremote0=Mine|https://mine.example/index.xml|1|2\r\n"},
      {"numbered past the size", "[remotes]\nremote0=A|https://a/i.xml|1|2\nremote1=Old|https://old/i.xml|0|2\nsize=1\n"}};
  if (const auto real = test::realdata_dir()) files.emplace_back("real", read_file(*real / "portable-win64/reapack.ini"));
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    fs::remove_all(install.resource_dir);
    write_file(res("reapack.ini"), text);
    Plan plan = new_plan(install.id, "add");
    plan.steps = {step::ReapackRemote{"New", "https://new.example/index.xml"}};
    auto journal = execute_plan(plan, install, http, [](const ApplyProgress&) {}, [](const std::string&) {}, 10, env);
    ASSERT_TRUE(journal) << journal.error().message();
    const std::string added = read_file(res("reapack.ini"));
    EXPECT_NE(added.find("|https://new.example/index.xml|1|2"), std::string::npos);
    for (const std::string& line : split_text_lines(text).lines) {
      if (line.starts_with("remote")) {
        EXPECT_NE(added.find(line), std::string::npos) << line;
      }
    }
    auto result = undo(*journal);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(read_file(res("reapack.ini")), text);
  }
}

// reapack.ini as users and older tools leave it, each with a [general]
// line for the user to change.
struct IniShape {
  std::string name;
  std::optional<std::string> before;  // none: no file
  std::string remote;
  std::string url;
};

std::vector<IniShape> ini_shapes() {
  const std::string three = "remote0=A|https://a.example/i.xml|1|2\nremote1=B|https://b.example/i.xml|1|2\n"
                            "remote2=C|https://c.example/i.xml|1|2\nsize=3\n";
  const std::string news = "https://new.example/index.xml";
  const std::string mine = "https://mine.example/new.xml";
  return {
      {"plain", "[general]\nversion=4\n[remotes]\n" + three + "[browser]\nstate=\n", "New", news},
      {"crlf", "[general]\r\nversion=4\r\n[remotes]\r\nremote0=A|https://a.example/i.xml|1|2\r\nsize=1\r\n"
               "[browser]\r\nstate=\r\n", "New", news},
      {"crlf without a final line end",
       "[general]\r\nversion=4\r\n[remotes]\r\nremote0=A|https://a.example/i.xml|1|2\r\nsize=1", "New", news},
      {"lf without a final line end", "[general]\nversion=4\n[remotes]\nremote0=A|https://a.example/i.xml|1|2\nsize=1",
       "New", news},
      {"header with spaces, the user's remote of that name",
       "[general]\nversion=4\n[ remotes ]\nremote0=A|https://a.example/i.xml|1|2\nremote1=Mine|https://mine.example/old.xml|1|2\n"
       "size=2\n", "Mine", mine},
      {"upper-case header", "[general]\nversion=4\n[REMOTES]\n" + three, "New", news},
      {"same name numbered past the size",
       "[general]\nversion=4\n[remotes]\nremote0=A|https://a.example/i.xml|1|2\nremote5=Mine|https://mine.example/old.xml|1|2\n"
       "size=1\n", "Mine", mine},
      {"same name with a leading zero",
       "[general]\nversion=4\n[remotes]\nremote0=A|https://a.example/i.xml|1|2\nremote01=Mine|https://mine.example/new.xml|1|2\n"
       "size=1\n", "Mine", mine},
      {"same line in another section",
       "[general]\nversion=4\n[other]\nremote1=New|https://new.example/index.xml|1|2\n[remotes]\n"
       "remote0=A|https://a.example/i.xml|1|2\nsize=1\n", "New", news},
      {"two remotes sections",
       "[general]\nversion=4\n[remotes]\nremote0=A|https://a.example/i.xml|1|2\nsize=1\n[remotes]\n"
       "remote0=New|https://new.example/index.xml|1|2\nremote1=A|https://a.example/i.xml|1|2\nsize=2\n", "New", news},
      {"size with spaces", "[general]\nversion=4\n[remotes]\nremote0=A|https://a.example/i.xml|1|2\n SIZE = 1 \n",
       "New", news},
      {"no size line", "[general]\r\nversion=4\r\n[remotes]\r\nremote0=A|https://a.example/i.xml|1|2\r\n", "New", news},
      {"no remotes section", "[general]\nversion=4\n[browser]\nstate=\n", "New", news},
      {"no file", std::nullopt, "New", news},
      {"listed with the same URL, switched off",
       "[general]\nversion=4\n[remotes]\nremote0=New|https://new.example/index.xml|0|1\nsize=1\n", "New", news},
      {"same name with another URL",
       "[general]\nversion=4\n[remotes]\nremote0=A|https://a.example/i.xml|1|2\n  remote1=Mine|https://mine.example/old.xml|1|0\n"
       "size=2\n", "Mine", mine},
      {"byte order mark, comments and blank lines",
       "\xef\xbb\xbf[general]\r\nversion=4\r\n[remotes]\r\n; mine\r\nremote0=A|https://a.example/i.xml|1|2\r\n\r\n"
       "# how many\r\nsize=1\r\n\r\n[browser]\r\n", "New", news},
  };
}

// The user's change between the apply and the undo.
std::string user_change(std::string text) {
  const std::size_t at = text.find("version=4");
  return at == text.npos ? text : text.replace(at, 9, "version=5");
}

std::optional<std::string> file_if_present(const fs::path& file) {
  if (!fs::exists(file)) return std::nullopt;
  return read_file(file);
}

// The undo gives every byte back, and no file where there was none; with a
// line of the user's changed since, it keeps that change and takes back the
// step's own lines alone.
TEST_F(Undos, RemoteStepsGiveReapackIniBackInEveryShape) {
  std::vector<IniShape> shapes = ini_shapes();
  if (const auto real = test::realdata_dir()) {
    shapes.push_back({"real", read_file(*real / "portable-win64/reapack.ini"), "Mine", "https://mine.example/new.xml"});
  }
  for (const IniShape& shape : shapes) {
    for (const bool changed : {false, true}) {
      SCOPED_TRACE(shape.name + (changed ? ", changed since" : ""));
      fs::remove_all(install.resource_dir);
      fs::create_directories(install.resource_dir);
      if (shape.before) write_file(res("reapack.ini"), *shape.before);
      Plan plan = new_plan(install.id, "remote");
      plan.steps = {step::ReapackRemote{shape.remote, shape.url}};
      auto journal = execute_plan(plan, install, http, [](const ApplyProgress&) {}, [](const std::string&) {}, 10, env);
      ASSERT_TRUE(journal) << journal.error().message();
      const std::string applied = read_file(res("reapack.ini"));
      ASSERT_NE(std::optional(applied), shape.before);
      if (changed) write_file(res("reapack.ini"), user_change(applied));
      auto result = undo(*journal);
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, (UndoResult{1, {}}));
      std::optional<std::string> expected = shape.before;
      if (changed && shape.before) expected = user_change(*shape.before);
      if (changed && !shape.before) {
        // A file the run made and the user changed since keeps ReaPack's own remotes.
        const std::string added = "remote8=New|https://new.example/index.xml|1|2\r\n";
        expected = user_change(applied);
        expected->erase(expected->find(added), added.size());
        expected->replace(expected->find("size=9"), 6, "size=8");
      }
      EXPECT_EQ(file_if_present(res("reapack.ini")), expected);
    }
  }
}

// A remote step written ahead of a kill, its file written or not, and an
// undo run again after a kill, at its end or half-way: the file from before
// comes back (its mixed line ends too, while the run's own lines are all it
// holds), the user's change stays, and nothing is taken back twice.
TEST_F(Undos, RemoteStepsWrittenAheadOrUndoneAgain) {
  const std::string before = "[general]\nversion=4\r\n[remotes]\nremote0=A|https://a.example/i.xml|1|2\nSIZE = 1\n";
  const std::string after_b = "[general]\r\nversion=4\r\n[remotes]\r\nremote0=A|https://a.example/i.xml|1|2\r\n"
                              "remote1=B|https://b.example/i.xml|1|2\r\nsize=2\r\n";
  // With the user's change the file is the editor's, which ends every line alike.
  const std::string changed = "[general]\r\nversion=5\r\n[remotes]\r\nremote0=A|https://a.example/i.xml|1|2\r\nSIZE = 1\r\n";
  fs::create_directories(install.resource_dir);
  write_file(res("reapack.ini"), before);
  Plan plan = new_plan(install.id, "remotes");
  plan.steps = {step::ReapackRemote{"B", "https://b.example/i.xml"}, step::ReapackRemote{"C", "https://c.example/i.xml"}};
  auto ran = execute_plan(plan, install, http, [](const ApplyProgress&) {}, [](const std::string&) {}, 10, env);
  ASSERT_TRUE(ran) << ran.error().message();
  const std::string applied = read_file(res("reapack.ini"));
  ASSERT_EQ(applied, after_b.substr(0, after_b.size() - 8) + "remote2=C|https://c.example/i.xml|1|2\r\nsize=3\r\n");
  struct Case {
    std::string name;
    bool pending;  // the second step's record was written ahead of a kill
    std::string now;
    std::string undone;
  };
  const std::vector<Case> cases = {
      {"pending, written", true, applied, before},
      {"pending, not written", true, after_b, before},
      {"pending, not written, changed since", true, user_change(after_b), changed},
      {"pending, written, changed since", true, user_change(applied), changed},
      {"undone whole before a kill", false, before, before},
      {"changed, undone half-way before a kill", false, user_change(after_b), changed},
      {"changed, undone before a kill", false, changed, changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal = *ran;
    if (c.pending) journal.pending_from = 1;
    write_file(res("reapack.ini"), c.now);
    auto result = undo(journal);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, (UndoResult{2, {}}));
    EXPECT_EQ(read_file(res("reapack.ini")), c.undone);
  }
}

// Two remotes in a file the run made: the second step keeps no copy of the
// first one's file, so the undo removes the file.
TEST_F(Undos, RemotesInAFileTheRunMadeLeaveNoFile) {
  fs::create_directories(install.resource_dir);
  Plan plan = new_plan(install.id, "remotes");
  plan.steps = {step::ReapackRemote{"B", "https://b.example/i.xml"}, step::ReapackRemote{"C", "https://c.example/i.xml"}};
  auto journal = execute_plan(plan, install, http, [](const ApplyProgress&) {}, [](const std::string&) {}, 10, env);
  ASSERT_TRUE(journal) << journal.error().message();
  ASSERT_TRUE(fs::exists(res("reapack.ini")));
  auto result = undo(*journal);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, (UndoResult{2, {}}));
  EXPECT_FALSE(fs::exists(res("reapack.ini")));
}

// What the user changed in reapack.ini since the step stays: a remote line
// the user rewrote keeps its remote and the size; a size the user set stays;
// a section the step made stays while a line of the user's is in it. Without
// the run's copy, the record alone says what to take back; a file that is
// no UTF-8 is not rewritten.
TEST_F(Undos, WhatTheUserChangedInReapackIniStays) {
  const std::string before = "[general]\nversion=4\n[remotes]\nremote0=A|https://a.example/i.xml|1|2\nsize=1\n";
  const std::string ours = "remote1=New|https://new.example/index.xml|1|2\n";
  const std::string head = "[general]\nversion=4\n[remotes]\nremote0=A|https://a.example/i.xml|1|2\n";
  const std::string title = "Add ReaPack repository New";
  struct Case {
    std::string name;
    std::string before;
    std::string from;  // the user's change of the file as the step left it
    std::string to;
    std::string undone;
    std::vector<std::string> skipped;
    bool copy_gone = false;
  };
  const std::vector<Case> cases = {
      {"the remote's line rewritten", before, ours, "remote1=New|https://mirror.example/index.xml|1|2\n",
       head + "remote1=New|https://mirror.example/index.xml|1|2\nsize=2\n", {title}},
      {"the size set", before, "size=2", "size=5", head + "size=5\n", {}},
      {"the remote's line removed", before, ours, "", before, {}},
      {"a line of the user's in the section made", "[general]\nversion=4\n", "size=1\n",
       "size=1\nremote1=Mine|https://mine.example/i.xml|1|2\n",
       "[general]\nversion=4\n[remotes]\nremote1=Mine|https://mine.example/i.xml|1|2\n", {}},
      {"a section of the user's after the section made", "[general]\nversion=4\n", "size=1\n", "size=1\n[user]\nx=1\n",
       "[general]\nversion=4\n[user]\nx=1\n", {}},
      {"no copy", before, "version=4", "version=5",
       "[general]\nversion=5\n[remotes]\nremote0=A|https://a.example/i.xml|1|2\nsize=2\n", {}, true},
      {"no UTF-8", before, "version=4", "version=\xe9", "[general]\nversion=\xe9\n[remotes]\nremote0=A|https://a.example/i.xml|1|2\n" + ours + "size=2\n",
       {title + ": registry: reapack.ini is not valid UTF-8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install.resource_dir);
    write_file(res("reapack.ini"), c.before);
    Plan plan = new_plan(install.id, "remote");
    plan.steps = {step::ReapackRemote{"New", "https://new.example/index.xml"}};
    auto journal = execute_plan(plan, install, http, [](const ApplyProgress&) {}, [](const std::string&) {}, 10, env);
    ASSERT_TRUE(journal) << journal.error().message();
    std::string changed = read_file(res("reapack.ini"));
    ASSERT_NE(changed.find(c.from), std::string::npos);
    write_file(res("reapack.ini"), changed.replace(changed.find(c.from), c.from.size(), c.to));
    if (c.copy_gone) fs::remove(work_dir(install) / "backup" / journal->id / "files/reapack.ini");
    auto result = undo(*journal);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->skipped, c.skipped);
    EXPECT_EQ(read_file(res("reapack.ini")), c.undone);
  }
}

TEST_F(Undos, RefusalsComeInTheirOrder) {
  const Journal older = apply_fixture_plan();
  Plan plan = new_plan(install.id, "newer");
  plan.steps = {step::IniSet{"reaper.ini", "x", "y", "z"}};
  const Journal newer = *execute_plan(plan, install, http, [](const ApplyProgress&) {}, [](const std::string&) {},
                                      10, env);
  auto refused = undo(older);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported: only the most recent change can be undone");
  ASSERT_TRUE(undo(newer));
  EXPECT_TRUE(undo(older));  // the newer one is undone and no longer stands in the way

  Journal pruned = newer;
  pruned.undone = false;
  pruned.backup_pruned = true;
  EXPECT_EQ(undo(pruned).error().message(), "unsupported: backup of this change was pruned");
  install.program_dir = dir / "program";
  env.reaper_running = [](const fs::path&) { return std::optional<std::uint32_t>(7); };
  pruned.backup_pruned = false;
  EXPECT_EQ(undo(pruned).error().message(), "REAPER is running (pid 7); close it first");
}

// Journals are the user's files: whatever they say, nothing outside the
// resource folder changes, and an undo that could not be carried out whole
// changes nothing at all: every path is checked before the first change.
TEST_F(Undos, HostileJournalsAreRefusedBeforeAnyChange) {
  fs::create_directories(install.resource_dir);
  install.program_dir = dir / "program";
  fs::create_directories(*install.program_dir);
  write_file(dir / "outside.txt", "outside");
  write_file(dir / "copy.txt", "planted copy");
  write_file(res("placed.txt"), "placed");
  const std::string id = "20260101-000000-000-0000-00";
  const std::string own_program = (work_dir(install) / "backup" / id / "program").string();
  const std::string sum = sha256_hex("outside");
  const AppliedStep placed{step::PlaceFile{"s", "placed.txt", ""}, undo::DeleteNew{"placed.txt", sha256_hex("placed")}};
  struct Case {
    AppliedStep hostile;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{step::PlaceFile{"s", "../outside.txt", ""}, undo::DeleteNew{"../outside.txt", sum}},
       "unsafe target path: ../outside.txt"},
      {{step::PlaceFile{"s", "x.txt", ""}, undo::RestoreBackup{"x.txt", (dir / "copy.txt").string(), std::nullopt}},
       fmt::format("unsafe path in journal: {}", (dir / "copy.txt").string())},
      {{step::IniSet{"../outside.txt", "a", "b", "c"}, undo::IniRestore{"../outside.txt", "a", "b", {}, "c"}},
       "unsafe target path: ../outside.txt"},
      {{step::RunReaperInstaller{}, undo::ProgramDirDiff{(dir / "elsewhere").string(), own_program, {}, {}, {}, {}}},
       fmt::format("unsafe path in journal: {}", (dir / "elsewhere").string())},
      {{step::RunReaperInstaller{}, undo::ProgramDirDiff{install.program_dir->string(), "/tmp", {}, {}, {}, {}}},
       "unsafe path in journal: /tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The harmless record comes last, so it would be reverted first.
    Journal journal{id, "", install.id, "t", {c.hostile, placed}, true, false, false};
    write_file(journal_path(install, id), journal_json(journal));
    auto result = undo(journal);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(read_file(res("placed.txt")), "placed");
    EXPECT_EQ(read_file(dir / "outside.txt"), "outside");
    EXPECT_FALSE(stored(id).undone);
  }

  // A FIFO where a placed file was is no file of the change's: nothing to delete.
  ::mkfifo(res("fifo").c_str(), 0644);
  Journal fifo{id, "", install.id, "t", {{step::PlaceFile{"s", "fifo", ""}, undo::DeleteNew{"fifo", sum}}}, true, false, false};
  write_file(journal_path(install, id), journal_json(fifo));
  auto result = undo(fifo);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->reverted, 1u);
  EXPECT_TRUE(fs::is_fifo(res("fifo")));

  Journal escaping = fifo;
  escaping.id = "../x";
  EXPECT_EQ(undo(escaping).error().message(), "unsafe path in journal: ../x");
  EXPECT_FALSE(fs::exists(work_dir(install) / "x.json"));
}

// No step makes a program_dir_restore record any more; one left in an old
// journal is reported, not replayed.
TEST_F(Undos, OldProgramFolderRestoreRecordsAreSkipped) {
  fs::create_directories(install.resource_dir);
  install.program_dir = dir / "program";
  fs::create_directories(*install.program_dir);
  const std::string id = "20260101-000000-000-0000-00";
  const std::string own_program = (work_dir(install) / "backup" / id / "program").string();
  Journal journal{id, "", install.id, "t", {}, true, false, false};
  journal.applied = {
      {step::RunReaperInstaller{}, undo::ProgramDirRestore{install.program_dir->string(), own_program, {}}}};
  write_file(journal_path(install, id), journal_json(journal));
  auto result = undo(journal);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->skipped, std::vector<std::string>{"Run REAPER installer"});
  EXPECT_EQ(result->reverted, 0u);
}

// A removed script line that stood twice comes back twice; an undo tried
// again after one that got through (killed before it marked the journal)
// adds none a second time.
TEST_F(Undos, EveryRemovedKeyMapLineComesBackOnce) {
  const std::string line = "SCR 4 0 RS_lyr \"Custom: lyrics.lua\" \"Cockos/lyrics.lua\"";
  const std::string before = "KEY 1 65 _x 0\n" + line + "\nKEY 1 66 _y 0\n" + line + "\n";
  write_file(res("reaper-kb.ini"), before);
  Plan plan = new_plan(install.id, "remove");
  plan.steps.push_back(step::KbScriptRemove{0, "Cockos/lyrics.lua"});
  auto journal = execute_plan(plan, install, http, [](const ApplyProgress&) {}, [](const std::string&) {}, 10, env);
  ASSERT_TRUE(journal) << journal.error().message();
  EXPECT_EQ(read_file(res("reaper-kb.ini")), "KEY 1 65 _x 0\nKEY 1 66 _y 0\n");
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto result = undo(*journal);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(read_file(res("reaper-kb.ini")), "KEY 1 65 _x 0\nKEY 1 66 _y 0\n" + line + "\n" + line + "\n");
  }
}

TEST_F(Undos, KeyMapLineWrittenBareByReaperIsRemovedToo) {
  fs::create_directories(install.resource_dir);
  const std::string id = "20260101-000000-000-0000-00";
  const std::string line = "SCR 4 0 RS_a \"Custom: a.lua\" \"A/a.lua\"";
  write_file(res("reaper-kb.ini"), "KEY 1 1 x\n" + line + "\nSCR 4 0 RS_a \"Custom: a.lua\" A/a.lua\n" + line +
                                       "\nSCR 4 0 RS_b \"Custom: a.lua\" A/a.lua\n");
  Journal journal{id, "", install.id, "t", {{step::KbScriptAdd{0, "A/a.lua", "RS_a"}, undo::KbRemoveLine{line}}},
                  true, false, false};
  write_file(journal_path(install, id), journal_json(journal));
  ASSERT_TRUE(undo(journal));
  EXPECT_EQ(read_file(res("reaper-kb.ini")), "KEY 1 1 x\nSCR 4 0 RS_b \"Custom: a.lua\" A/a.lua\n");
}

TEST(JournalListing, OrderNamesAndTheNewestUndoable) {
  TempDir dir;
  Install install{.id = "p-test", .resource_dir = dir / "res"};
  EXPECT_TRUE(load_journals(install).empty());
  const fs::path folder = work_dir(install) / "journal";
  const AppliedStep one{step::RemoveFile{"x"}, undo::None{}};
  const auto put = [&](const std::string& name, Journal j) { write_file(folder / name, journal_json(j)); };
  const auto journal = [&](std::string id, bool applied, bool undone = false, bool pruned = false) {
    Journal j{std::move(id), "", "p-test", "t", {}, true, undone, pruned};
    if (applied) j.applied.push_back(one);
    return j;
  };
  put("20260101-000000-000-0000-00.json", journal("20260101-000000-000-0000-00", true));
  put("20260101-000000-001-0000-00.json", journal("20260101-000000-001-0000-00", true, false, true));
  put("20260101-000000-002-0000-00.json", journal("20260101-000000-002-0000-00", true, true));
  put("20260102-000000-000-0000-00.json", journal("20260102-000000-000-0000-00", false));
  put("20260103-000000-000-0000-00.json.orvn-abcdefghijkl", journal("20260103-000000-000-0000-00", true));
  put("notes.txt", journal("notes", true));
  put("20260104-000000-000-0000-00.json", journal("20260105-000000-000-0000-00", true));  // another id
  write_file(folder / "20260106-000000-000-0000-00.json", "{}");
  write_file(folder / "20260107-000000-000-0000-00.json", "{ broken");
  fs::create_directories(folder / "20260108-000000-000-0000-00.json");
  const std::vector<Journal> listed = load_journals(install);
  std::vector<std::string> ids;
  for (const Journal& j : listed) ids.push_back(j.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"20260102-000000-000-0000-00", "20260101-000000-002-0000-00",
                                           "20260101-000000-001-0000-00", "20260101-000000-000-0000-00"}));
  ASSERT_NE(newest_undoable(listed), nullptr);
  EXPECT_EQ(newest_undoable(listed)->id, "20260101-000000-000-0000-00");
  EXPECT_EQ(newest_undoable({}), nullptr);
}

TEST(BackupDirFilter, FoldersPassLinksDoNot) {
  TempDir dir;
  fs::create_directories(dir / "folder");
  fs::create_directory_symlink(dir / "folder", dir / "link");
  write_file(dir / "file", "");
  EXPECT_TRUE(backup_dir_filter(fs::directory_entry(dir / "folder")));
  EXPECT_FALSE(backup_dir_filter(fs::directory_entry(dir / "link")));
  EXPECT_FALSE(backup_dir_filter(fs::directory_entry(dir / "file")));
}

}  // namespace
}  // namespace orvn
