// The step kinds of a plan, one apply_step call at a time, and the journal
// file a run keeps.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "exec/apply_step.hpp"
#include "exec/config_steps.hpp"
#include "exec/ini.hpp"
#include "exec/journal_files.hpp"
#include "exec/record_steps.hpp"
#include "exec/state.hpp"
#include "manager/digest.hpp"
#include "support/fake_http.hpp"
#include "support/testutil.hpp"

namespace orvn {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The cast to unsigned char matters: std::toupper is undefined for a negative char other than EOF.
// The tests use this to hand a step its checksum in capitals.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Turns either outcome into text, so a step that succeeds where a refusal was expected shows up as
// "<ok>" in the comparison instead of reading an error that is not there.
std::string message(const Result<UndoInfo>& r) { return r ? "<ok>" : r.error().message(); }

// Member order matters here: context is built from install, http, cancel and dir, so they must be
// declared before it. The constructor body fills in install after context exists, which works only
// while the context refers to install rather than holding a copy. One context serves a whole test,
// so run_map and the first backup copies carry over from one apply to the next.
class Steps : public ::testing::Test {
 protected:
  Steps() {
    install.id = "p-test";
    install.resource_dir = dir / "res";
    // Only the stage folder is made up front. The backup folder is left out because several tests
    // check that it does not appear until a step has something to copy.
    fs::create_directories(stage());
  }
  fs::path stage() const { return dir / "res/Orvenast/stage/run"; }
  fs::path backup() const { return dir / "res/Orvenast/backup/run"; }
  fs::path res(std::string_view rel) const { return install.resource_dir / rel; }
  // One step with its held edits written, as a run of that one step would leave it.
  Result<UndoInfo> apply(const Step& s) {
    // The result is kept and returned last, so the flush and the commit run even after a refused
    // step. An error from either of them takes the place of the step's own result.
    auto undo = apply_step(s, context);
    if (auto flushed = context.edits.flush(); !flushed) return fail(flushed.error().error);
    // The registry is open only once a step of this context has needed it; without the commit, the
    // next step or a direct look at the database could miss the rows.
    if (context.registry) {
      if (auto committed = commit_registry_run(*context.registry); !committed) return fail(committed.error());
    }
    return undo;
  }
  void stage_file(const std::string& name, std::string_view bytes) { write_file(stage() / name, bytes); }

  TempDir dir;
  Install install;
  test::FakeHttp http;
  CancelFlag cancel;
  StepContext context{install, http, cancel, stage(), backup(), {}};
};

// A path that did not exist gets a DeleteNew record with the checksum of what was placed, and no
// copy. Placing over it gives a RestoreBackup record that names the copy and the checksum of the
// new content, and run_map follows the latest content.
TEST_F(Steps, PlaceFileNewThenOverTwiceKeepsTheFirstCopy) {
  stage_file("a", "one");
  stage_file("b", "two");
  const std::string one = sha256_hex("one"), two = sha256_hex("two");
  auto first = apply(step::PlaceFile{"a", "Scripts/x.lua", ""});
  ASSERT_TRUE(first) << message(first);
  EXPECT_EQ(*first, UndoInfo(undo::DeleteNew{"Scripts/x.lua", one}));
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(context.run_map.at("Scripts/x.lua"), one);

  const std::string copy = (backup() / "files/Scripts/x.lua").string();
  // The first round replaces "one" and copies it; the second replaces "two" with "two". A copy
  // taken again in the second round would hold "two", and an undo could no longer bring back the
  // start. The capital checksum is accepted, while the record holds it in lower case.
  for (int i = 0; i < 2; ++i) {
    auto over = apply(step::PlaceFile{"b", "Scripts/x.lua", upper(two)});
    ASSERT_TRUE(over) << message(over);
    EXPECT_EQ(*over, UndoInfo(undo::RestoreBackup{"Scripts/x.lua", copy, two}));
  }
  EXPECT_EQ(read_file(copy), "one");
  EXPECT_EQ(read_file(res("Scripts/x.lua")), "two");
  EXPECT_EQ(context.run_map.at("Scripts/x.lua"), two);
}

// A download may be larger than the files the program reads whole elsewhere.
TEST_F(Steps, PlacesAFileAsLargeAsADownloadMayBe) {
  // 129 << 20 is 135266304 bytes, well below the 536870912 that DownloadChecksAndStages expects as
  // the download limit. The file goes through without a checksum in the step.
  const std::string big((std::size_t{129} << 20), 'x');
  stage_file("big", big);
  auto placed = apply(step::PlaceFile{"big", "Data/big.bin", ""});
  ASSERT_TRUE(placed) << message(placed);
  EXPECT_EQ(fs::file_size(res("Data/big.bin")), big.size());
}

TEST_F(Steps, BackupCopyKeepsModeAndTime) {
  write_file(res("UserPlugins/a.so"), "old");
  ::chmod(res("UserPlugins/a.so").c_str(), 0751);
  // A time 50 hours back cannot be mistaken for the moment of copying, so a copy that merely got a
  // fresh time stamp fails the exact comparison at the end.
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(50);
  fs::last_write_time(res("UserPlugins/a.so"), when);
  // RemoveFile keeps a copy before it deletes. Its record has no checksum in the last field, since
  // the step leaves no new content at the path to compare with later.
  auto removed = apply(step::RemoveFile{"UserPlugins/a.so"});
  ASSERT_TRUE(removed) << message(removed);
  const fs::path copy = backup() / "files/UserPlugins/a.so";
  EXPECT_EQ(*removed, UndoInfo(undo::RestoreBackup{"UserPlugins/a.so", copy.string(), std::nullopt}));
  EXPECT_FALSE(fs::exists(res("UserPlugins/a.so")));
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(fs::last_write_time(copy), when);
}

TEST_F(Steps, PlaceAndRemoveRefusals) {
  stage_file("a", "bytes");
  const std::string sum = sha256_hex("bytes");
  fs::create_directories(res("Folder"));
  fs::create_directories(dir / "outside");
  // "Link/x" has no ".." and looks like a path inside the resource folder, yet it leads to the
  // outside folder. Only a check of the folders on disk can tell, not one of the text alone.
  fs::create_directory_symlink(dir / "outside", res("Link"));
  struct Case {
    Step step;
    std::string error;
  };
  // The first case cuts one digit off the real checksum, so 63 digits are compared with 64 and can
  // never match. The rest are refused for their path: a parent step, a drive prefix, a backslash,
  // a link on the way, and a stage name that climbs out of the stage folder.
  const std::vector<Case> cases = {
      {step::PlaceFile{"a", "x", sum.substr(1)},
       fmt::format("checksum mismatch for a: expected {}, got {}", sum.substr(1), sum)},
      {step::PlaceFile{"a", "../x", ""}, "unsafe target path: ../x"},
      {step::PlaceFile{"a", "C:/x", ""}, "unsafe target path: C:/x"},
      {step::PlaceFile{"a", "a\\b", ""}, "unsafe target path: a\\b"},
      {step::PlaceFile{"a", "Link/x", ""}, "target path crosses a link/junction: Link/x"},
      {step::PlaceFile{"../../x", "x", ""}, "unsafe stage name: ../../x"},
      {step::RemoveFile{"Link/x"}, "target path crosses a link/junction: Link/x"},
  };
  // The cases share one context and one folder, so the two checks after the loop cover them all: a
  // refusal that had written something first would leave it in outside or at x.
  for (const Case& c : cases) EXPECT_EQ(message(apply(c.step)), c.error) << step_op(c.step);
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  EXPECT_FALSE(fs::exists(res("x")));

  // Removing a file that is not there succeeds with nothing to undo. The check that no backup
  // folder exists has to stand before the folder case, whose error names a path below it.
  EXPECT_EQ(*apply(step::RemoveFile{"missing.lua"}), UndoInfo(undo::None{}));
  EXPECT_FALSE(fs::exists(backup()));
  // A folder is no file to remove: the step fails at the copy, as the path in the error shows, and
  // so before anything is deleted.
  const auto folder = apply(step::RemoveFile{"Folder"});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), ErrorKind::Io);
  EXPECT_NE(folder.error().message().find((backup() / "files/Folder").string()), std::string::npos)
      << folder.error().message();
  EXPECT_TRUE(fs::is_directory(res("Folder")));
}

TEST_F(Steps, DownloadChecksAndStages) {
  http.serve("https://h/f.zip", "zip bytes");
  const std::string sum = sha256_hex("zip bytes");
  // The last field says 3 while the body has 9 bytes, and the step still succeeds, so that number
  // is not enforced. What bounds the transfer is the limit handed to the HTTP client, 512 MiB (512
  // * 1048576 = 536870912).
  EXPECT_EQ(*apply(step::Download{"https://h/f.zip", sum, "f.zip", 3}), UndoInfo(undo::None{}));
  EXPECT_EQ(read_file(stage() / "f.zip"), "zip bytes");
  EXPECT_EQ(http.last_limit(), 536870912u);
  EXPECT_EQ(message(apply(step::Download{"https://h/f.zip", std::string(64, '0'), "g.zip", {}})),
            fmt::format("checksum mismatch for https://h/f.zip: expected {}, got {}",
                        std::string(64, '0'), sum));
  // A body with the wrong checksum must not stay under its stage name, where a later step could
  // pick it up.
  EXPECT_FALSE(fs::exists(stage() / "g.zip"));
  // Without a checksum in the step there is nothing to compare, and the download is accepted as it
  // comes.
  EXPECT_TRUE(apply(step::Download{"https://h/f.zip", std::nullopt, "n.zip", {}}));
}

TEST_F(Steps, ProgramFolderKindsReachTheArchiveAndProgramFolderCode) {
  EXPECT_EQ(message(apply(step::Extract{"a.zip", "a"})),
            "io " + (stage() / "a.zip").string() + ": No such file or directory (os error 2)");
  std::string lowered = (stage() / "A.7z").string();  // the whole path, as the refusal shows it
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Neither archive exists in the stage folder, but this one is refused for its type, not as
  // missing: the type is judged from the name before the file is opened. The unsafe target name in
  // the next check likewise wins over the missing a.zip.
  EXPECT_EQ(message(apply(step::Extract{"A.7z", "a"})), "unsupported: archive type: " + lowered);
  EXPECT_EQ(message(apply(step::Extract{"a.zip", "../a"})), "unsafe stage name: ../a");
  EXPECT_EQ(message(apply(step::BackupProgramDir{"/nonexistent-program-folder"})),
            "io /nonexistent-program-folder: No such file or directory (os error 2)");
  EXPECT_EQ(message(apply(step::RunReaperInstaller{"r.zip", true, "", false})),
            "a portable REAPER needs a target folder");
}

TEST_F(Steps, IniSetKeepsSingleByteTextAndRecordsThePreviousValue) {
  // With no file there is no earlier value, which the record states as nullopt rather than as an
  // empty string. The new file gets plain LF line ends.
  auto created = apply(step::IniSet{"reaper.ini", "reaper", "k", "v"});
  ASSERT_TRUE(created) << message(created);
  EXPECT_EQ(*created, UndoInfo(undo::IniRestore{"reaper.ini", "reaper", "k", std::nullopt, "v"}));
  EXPECT_EQ(read_file(res("reaper.ini")), "[reaper]\nk=v\n");

  // The lone byte e9 makes the text invalid as UTF-8, so it is handled as single-byte text. The
  // file also mixes CRLF with LF.
  write_file(res("reaper-menu.ini"), "[m]\r\nname=Caf\xe9\nk= old \n");
  // Section and key match without regard to case: "M" finds [m] and "K" finds k, and the line is
  // rewritten with the step's spelling. The earlier value keeps its leading space and loses the
  // trailing one. The two bytes c3 a9 go to disk as the single byte e9, while the record keeps the
  // UTF-8 form, and the rewritten file ends each line with CRLF.
  auto edited = apply(step::IniSet{"reaper-menu.ini", "M", "K", "n\xc3\xa9w"});
  ASSERT_TRUE(edited) << message(edited);
  EXPECT_EQ(*edited, UndoInfo(undo::IniRestore{"reaper-menu.ini", "M", "K", " old", "n\xc3\xa9w"}));
  EXPECT_EQ(read_file(res("reaper-menu.ini")), "[m]\r\nname=Caf\xe9\r\nK=n\xe9w\r\n");
  EXPECT_EQ(message(apply(step::IniSet{"../x.ini", "a", "b", "c"})), "unsafe target path: ../x.ini");
}

TEST_F(Steps, KeyMapAddAndRemove) {
  const fs::path kb = res("reaper-kb.ini");
  auto added = apply(step::KbScriptAdd{0, "Dir A/s.lua", "RS1"});
  ASSERT_TRUE(added) << message(added);
  const std::string line = "SCR 4 0 RS1 \"Custom: s.lua\" \"Dir A/s.lua\"";
  EXPECT_EQ(*added, UndoInfo(undo::KbRemoveLine{line}));
  EXPECT_EQ(read_file(kb), line + "\n");
  // The id RS1 is already in the key map, so nothing is added although the path differs, and the
  // record is None: an undo must not remove a line this step did not write.
  EXPECT_EQ(*apply(step::KbScriptAdd{0, "other.lua", "RS1"}), UndoInfo(undo::None{}));

  // Latin-1 bytes, CRLF, and the same script written bare by REAPER under another id.
  write_file(kb, "KEY 1 65 _x 0 \xe9\r\nSCR 4 0 RS2 \"Custom: t.lua\" D/t.lua\n"
                 "SCR 4 0 RS3 \"Custom: t.lua\" \"D/t.lua\"\nSCR 4 1 RS4 \"Custom: t.lua\" \"D/t.lua\"");
  // The match is on section and path, not on id or quoting: RS2 (bare path) and RS3 (quoted path)
  // both go, in file order, while RS4 stays because it belongs to section 1. The last line had no
  // line end and gets a CRLF like the others.
  auto removed = apply(step::KbScriptRemove{0, "D/t.lua"});
  ASSERT_TRUE(removed) << message(removed);
  EXPECT_EQ(*removed, UndoInfo(undo::KbRestoreLine{{"SCR 4 0 RS2 \"Custom: t.lua\" D/t.lua",
                                                    "SCR 4 0 RS3 \"Custom: t.lua\" \"D/t.lua\""}}));
  EXPECT_EQ(read_file(kb), "KEY 1 65 _x 0 \xe9\r\nSCR 4 1 RS4 \"Custom: t.lua\" \"D/t.lua\"\r\n");
  EXPECT_EQ(*apply(step::KbScriptRemove{0, "D/t.lua"}), UndoInfo(undo::None{}));
}

TEST_F(Steps, ReapackRemoteRecordsTheLineBeforeAndAfter) {
  const std::string before = "[ remotes ]\r\n  remote0=Mine|https://old/index.xml|1|2\r\nsize=1\r\n";
  write_file(res("reapack.ini"), before);
  // The header with inner spaces and the indented line are still recognised. The record keeps the
  // old line with its indentation, so an undo can put back the exact text, and the new line is
  // written without it.
  auto changed = apply(step::ReapackRemote{"Mine", "https://new/index.xml"});
  ASSERT_TRUE(changed) << message(changed);
  EXPECT_EQ(*changed, UndoInfo(undo::RemoteRemove{"Mine", "  remote0=Mine|https://old/index.xml|1|2",
                                                  "remote0=Mine|https://new/index.xml|1|2"}));
  EXPECT_EQ(*apply(step::ReapackRemote{"Mine", "https://new/index.xml"}), UndoInfo(undo::None{}));
  // With size=1 the next free number is 1, hence remote1. There was no line before it, so the
  // record's earlier line is nullopt.
  EXPECT_EQ(*apply(step::ReapackRemote{"Other", "https://other/index.xml"}),
            UndoInfo(undo::RemoteRemove{"Other", std::nullopt, "remote1=Other|https://other/index.xml|1|2"}));
  // The first copy holds the file from before the run.
  EXPECT_EQ(read_file(backup() / "files/reapack.ini"), before);
}

// A file the step makes replaces no line of the user's, though the remote
// takes the place of one of ReaPack's own; the run keeps no copy of it.
TEST_F(Steps, AReapackIniTheRunMadeHasNoCopy) {
  // The new file starts out with ReaPack's own remotes, and the one named ReaPack takes number 0
  // among them. Mine then gets number 8, which shows that 0 to 7 are in use. The file is already
  // on disk at the second step, but it was made by this run and so is still not copied.
  EXPECT_EQ(*apply(step::ReapackRemote{"ReaPack", "https://mirror.example/index.xml"}),
            UndoInfo(undo::RemoteRemove{"ReaPack", std::nullopt, "remote0=ReaPack|https://mirror.example/index.xml|1|2"}));
  EXPECT_EQ(*apply(step::ReapackRemote{"Mine", "https://mine.example/index.xml"}),
            UndoInfo(undo::RemoteRemove{"Mine", std::nullopt, "remote8=Mine|https://mine.example/index.xml|1|2"}));
  EXPECT_FALSE(fs::exists(backup() / "files/reapack.ini"));
}

// Everything but the file list is fixed, so each spec names the same package and a second upsert
// replaces the first one's entry instead of adding another.
RegSpec spec(std::vector<RegFile> files) {
  return RegSpec{"Repo", "Cat", "p.lua", "desc", 1, "1.0", "me", 0, std::move(files)};
}

TEST_F(Steps, RegistryUpsertAndRemove) {
  // Removing a package that is not registered still creates the database, and gives a record with
  // neither a before nor an after side.
  auto none = apply(step::RegistryRemove{"Repo", "Cat", "p.lua"});
  ASSERT_TRUE(none) << message(none);
  EXPECT_EQ(*none, UndoInfo(undo::RegistryRestore{}));
  EXPECT_TRUE(fs::exists(res("ReaPack/registry.db")));

  // The files go in as b, a and are expected back as a, b, so compare against the sorted list
  // rather than the order given. The next upsert replaces the whole list: its record has both old
  // files before and only Scripts/c after.
  auto added = apply(step::RegistryUpsert{spec({{"Scripts/b", 0, 1}, {"Scripts/a", 1, 1}})});
  ASSERT_TRUE(added) << message(added);
  const RegSpec stored = spec({{"Scripts/a", 1, 1}, {"Scripts/b", 0, 1}});
  EXPECT_EQ(*added, UndoInfo(undo::RegistryRestore{std::nullopt, stored}));
  auto changed = apply(step::RegistryUpsert{spec({{"Scripts/c", 0, 1}})});
  ASSERT_TRUE(changed) << message(changed);
  EXPECT_EQ(*changed, UndoInfo(undo::RegistryRestore{stored, spec({{"Scripts/c", 0, 1}})}));
  auto removed = apply(step::RegistryRemove{"Repo", "Cat", "p.lua"});
  EXPECT_EQ(*removed, UndoInfo(undo::RegistryRestore{spec({{"Scripts/c", 0, 1}}), std::nullopt}));
}

// A file made by a create that was killed before its schema went in.
TEST_F(Steps, BlankRegistryFileGetsTheSchema) {
  fs::create_directories(res("ReaPack"));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(res("ReaPack/registry.db").c_str(), &db), SQLITE_OK);
  // VACUUM makes SQLite write the database out although it has no tables. The size check below
  // makes sure that the case is a file with content but no schema, not one of zero bytes.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA page_size=4096; VACUUM;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  ASSERT_GT(fs::file_size(res("ReaPack/registry.db")), 0u);
  auto added = apply(step::RegistryUpsert{spec({})});
  ASSERT_TRUE(added) << message(added);
  auto registry = open_registry_for_writing(install.resource_dir);
  ASSERT_TRUE(registry);
  EXPECT_EQ(*registry_user_version(registry->connection), 6);
}

TEST_F(Steps, RegistryOfAnotherSchemaIsNotWritten) {
  fs::create_directories(res("ReaPack"));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(res("ReaPack/registry.db").c_str(), &db), SQLITE_OK);
  // The table makes this a database in use, not a blank one, and version 9 differs from the 6 that
  // a newly made registry gets. It must be refused rather than given the schema.
  sqlite3_exec(db, "CREATE TABLE t(x); PRAGMA user_version=9;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(message(apply(step::RegistryUpsert{spec({})})),
            "registry: registry schema not supported for writing");
}

TEST_F(Steps, StateRecordChoosesChecksumsAndRemoveKeepsThePrevious) {
  write_file(res("Scripts/disk.lua"), "disk");
  context.run_map["Scripts/placed.lua"] = "aa";
  // One file for each way a checksum is found: the step's own value "bb" is taken first, then the
  // run's "aa" from run_map, though placed.lua is not on disk, then the hash of the file on disk.
  // A missing file and a path that leaves the resource folder get an empty checksum and do not
  // fail the step.
  const step::StateRecord record{"pkg:x", "2.0",
                                 {{"Scripts/given.lua", "bb"},
                                  {"Scripts/placed.lua", ""},
                                  {"Scripts/disk.lua", ""},
                                  {"Scripts/missing.lua", ""},
                                  {"../escape.lua", ""}}};
  // The old entry is an array, not the object a record would write. It must come back unchanged in
  // the undo record, so the step may not assume the shape of what it replaces.
  write_file(res("Orvenast/state.json"), R"({"pkg:x": [1, "odd"], "pkg:y": {}})");
  auto recorded = apply(record);
  ASSERT_TRUE(recorded) << message(recorded);
  EXPECT_EQ(*recorded, UndoInfo(undo::StateRestore{"pkg:x", nlohmann::json::parse(R"([1, "odd"])")}));
  const ComponentStateMap state = load_component_state(install);
  const nlohmann::json& entry = state.at("pkg:x");
  EXPECT_EQ(entry["files"], nlohmann::json::parse(fmt::format(
                                R"([["Scripts/given.lua","bb"],["Scripts/placed.lua","aa"],)"
                                R"(["Scripts/disk.lua","{}"],["Scripts/missing.lua",""],["../escape.lua",""]])",
                                sha256_hex("disk"))));
  EXPECT_EQ(entry["version"], "2.0");
  // A time such as 2026-12-16T10:10:10Z has 20 characters: 10 for the date, 8 for the clock, and
  // the T and Z.
  EXPECT_EQ(entry["time"].get<std::string>().size(), 20u);

  // An entry that exists but is empty is recorded as an empty object, and an absent one as
  // nullopt. Mixing them up would make an undo create an entry that was never there, or lose one
  // that was.
  auto removed = apply(step::StateRemove{"pkg:y"});
  EXPECT_EQ(*removed, UndoInfo(undo::StateRestore{"pkg:y", nlohmann::json::object()}));
  EXPECT_EQ(*apply(step::StateRemove{"pkg:none"}), UndoInfo(undo::StateRestore{"pkg:none", std::nullopt}));
  EXPECT_EQ(load_component_state(install).size(), 1u);
}

// The quotes, line breaks, brackets, non-ASCII letter and nested null put the JSON escaping to the
// test. A raw line break would also split a side-file line in two. Each step has its own path, so
// a lost or swapped step shows in a comparison.
Journal sample_journal(std::size_t steps) {
  Journal j{"20261216-101010-123-abcd-01", "2026-12-16T10:10:10Z", "p-1", "Tïtle \"q\"\n[]", {},
            false, false, false};
  for (std::size_t i = 0; i < steps; ++i) {
    j.applied.push_back({step::PlaceFile{"s", fmt::format("a/{}\n", i), "x"},
                         undo::StateRestore{"pkg", nlohmann::json::parse(R"({"k":[1,{"z":null}]})")}});
  }
  return j;
}

TEST(JournalWriter, TextIsTheJournalsOwnTextAtEverySize) {
  TempDir dir;
  // 0, 1 and 3 steps cover an empty list, one entry without a separator, and several with
  // separators; the last also sets the complete flag.
  for (std::size_t n : {0u, 1u, 3u}) {
    Journal full = sample_journal(n);
    JournalWriter writer(dir / "j.json", Journal{full.id, full.time, full.install_id, full.title, {}});
    for (const AppliedStep& a : full.applied) writer.append(a);
    writer.flags().complete = n == 3;
    full.complete = n == 3;
    EXPECT_EQ(writer.text(), journal_json(full)) << n;
    ASSERT_TRUE(writer.write(Durability::RenameOnly));
    EXPECT_EQ(*read_journal(read_file(dir / "j.json")), full);
  }
}

// One side-file line as the writer puts it down.
std::string side_line(std::size_t index, const AppliedStep& applied) {
  // Doubled braces are literal ones to fmt. The line end is part of the line, and the index is the
  // step's position in the whole journal, not in the side file.
  return fmt::format("{{\"index\":{},\"applied\":{}}}\n", index, json::to_compact(applied));
}

TEST(JournalWriter, SideFileFoldsWhatContinuesTheJournal) {
  const Journal full = sample_journal(4);
  const auto& a = full.applied;
  struct Case {
    std::string name;
    std::size_t held;  // steps in the journal itself
    std::optional<std::string> side;
    std::size_t listed;
  };
  // Half of a line, without its line end, as a kill in the middle of a write may leave it.
  const std::string torn = side_line(3, a[3]);
  const std::vector<Case> cases = {
      {"missing side file", 2, std::nullopt, 2},
      {"empty side file", 2, "", 2},
      {"lines continue the journal", 1, side_line(1, a[1]) + side_line(2, a[2]) + side_line(3, a[3]), 4},
      {"torn last line", 1, side_line(1, a[1]) + side_line(2, a[2]) + torn.substr(0, torn.size() / 2), 3},
      {"unparsable last line", 1, side_line(1, a[1]) + side_line(2, a[2]) + "{\"index\":3,\n", 3},
      {"stale lines the journal holds", 3, side_line(1, a[1]) + side_line(2, a[2]) + side_line(3, a[3]), 4},
      {"only stale lines", 4, side_line(2, a[2]) + side_line(3, a[3]), 4},
      {"gap stops the fold", 1, side_line(1, a[1]) + side_line(3, a[3]), 2},
      {"bad line in the middle", 1, side_line(1, a[1]) + "not json\n" + side_line(2, a[2]), 2},
      {"wrong record in a line", 1, "{\"index\":1,\"applied\":{}}\n" + side_line(2, a[2]), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Journal held = full;
    held.applied.resize(c.held);
    write_file(dir / "j.json", journal_json(held));
    if (c.side) write_file(side_file_path(dir / "j.json"), *c.side);
    const auto loaded = load_journal_file(dir / "j.json");
    ASSERT_TRUE(loaded);
    Journal expected = full;
    expected.applied.resize(c.listed);
    EXPECT_EQ(*loaded, expected);
  }
}

// Lines written ahead of their change, as a run killed at some point leaves
// them: a pending group that a later line settles (an installer's record,
// known only once it ran, replaced by its settled line), held steps that
// only a flushed line settles, and records amended while held.
TEST(JournalWriter, PendingAndHeldLinesFoldIntoWhatReachedTheDisk) {
  const AppliedStep installer{step::RunReaperInstaller{"r.tar.xz", true, "/p", true},
                              undo::ProgramDirDiff{"/p", "/p/Orvenast/backup/x/program", {}, {}, {}, {}}};
  AppliedStep installed = installer;
  std::get<undo::ProgramDirDiff>(installed.undo).restored = {{"reaper", "ab"}};
  const AppliedStep edit{step::IniSet{"reaper.ini", "REAPER", "k", "2"},
                         undo::IniRestore{"reaper.ini", "REAPER", "k", "1", "2"}};
  AppliedStep amended = edit;
  std::get<undo::IniRestore>(amended.undo).previous = "9";
  const AppliedStep registry{step::RegistryRemove{"R", "C", "p"}, undo::RegistryRestore{}};
  // The group number is the index of the first step of the group still pending, and it becomes
  // pending_from on loading unless a later line settles it.
  const auto pending = [](std::size_t index, const AppliedStep& a, std::size_t group) {
    return fmt::format("{{\"index\":{},\"applied\":{},\"pending\":{}}}\n", index, json::to_compact(a), group);
  };
  const auto held = [](std::size_t index, const AppliedStep& a) {
    return fmt::format("{{\"index\":{},\"applied\":{},\"held\":true}}\n", index, json::to_compact(a));
  };
  // Frees each held step with an index below the number: flushed(3) frees 1 and 2, while
  // flushed(2) leaves 2 held.
  const auto flushed = [](std::size_t below) { return fmt::format("{{\"flushed\":{}}}\n", below); };
  struct Case {
    std::string name;
    std::string side;
    std::vector<AppliedStep> applied;  // after the journal's own step
    std::optional<std::size_t> pending_from;
    std::vector<std::size_t> held;
  };
  // Indexes start at 1 because the journal itself holds step 0. A line that repeats an index
  // replaces the earlier record only while that one is pending or held; once flushed, the first
  // record stands. Any later step ends a pending group, but a held step waits for its flushed
  // line, so a settled step 2 leaves step 1 held. A torn flushed line counts as absent, which errs
  // towards still held.
  const std::vector<Case> cases = {
      {"installer killed while running", pending(1, installer, 1), {installer}, 1, {}},
      {"installer settled by its own line", pending(1, installer, 1) + side_line(1, installed), {installed}, {}, {}},
      {"installer settled, then an edit held",
       pending(1, installer, 1) + side_line(1, installed) + held(2, edit), {installed, edit}, {}, {2}},
      {"an edit held settles the installer before it", pending(1, installer, 1) + held(2, edit), {installer, edit}, {}, {2}},
      {"held edits and registry writes", held(1, edit) + held(2, registry), {edit, registry}, {}, {1, 2}},
      {"flushed", held(1, edit) + held(2, registry) + flushed(3), {edit, registry}, {}, {}},
      {"flushed below the last", held(1, edit) + flushed(2) + held(2, registry), {edit, registry}, {}, {2}},
      {"an amended held record", held(1, edit) + held(1, amended), {amended}, {}, {1}},
      {"a settled line does not settle a held one", held(1, edit) + side_line(2, registry), {edit, registry}, {}, {1}},
      {"a flushed line no longer held is not replaced", held(1, edit) + flushed(2) + held(1, amended), {edit}, {}, {}},
      {"a torn flushed line", held(1, edit) + "{\"flushed\":2", {edit}, {}, {1}},
  };
  const Journal head = sample_journal(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "j.json", journal_json(head));
    write_file(side_file_path(dir / "j.json"), c.side);
    const auto loaded = load_journal_file(dir / "j.json");
    ASSERT_TRUE(loaded);
    Journal expected = head;
    expected.applied.insert(expected.applied.end(), c.applied.begin(), c.applied.end());
    expected.pending_from = c.pending_from;
    expected.held = c.held;
    EXPECT_EQ(*loaded, expected);
  }
}

// The writer's side of it: held steps stay held on disk until flushed, no
// whole write of the journal lists them meanwhile, an amended record is
// read back, and steps that were never written leave the journal.
TEST(JournalWriter, HeldStepsAreWrittenAsHeldUntilFlushed) {
  TempDir dir;
  const fs::path file = dir / "j.json";
  const Journal full = sample_journal(300);
  JournalWriter writer(file, Journal{full.id, full.time, full.install_id, full.title, {}});
  ASSERT_TRUE(writer.record(full.applied[0]));
  // Step 0 is recorded as settled, and the other 299 are written ahead as held. That is enough
  // steps for the side file to grow well past the journal, the point at which a rewrite could
  // wrongly list held steps as done.
  for (std::size_t i = 1; i < full.applied.size(); ++i) {
    ASSERT_TRUE(writer.write_ahead({full.applied[i]}, true));
    ASSERT_TRUE(writer.settle());
  }
  AppliedStep amended = full.applied[5];
  // Dropping the earlier value makes the amended record differ from the original, so reading back
  // the old line would fail the comparison.
  std::get<undo::StateRestore>(amended.undo).previous.reset();
  ASSERT_TRUE(writer.amend(5, amended.undo));
  auto loaded = load_journal_file(file);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->applied.size(), full.applied.size());
  EXPECT_EQ(loaded->applied[5], amended);
  EXPECT_EQ(loaded->held.size(), full.applied.size() - 1);
  // The whole journal on disk holds the settled step alone.
  EXPECT_EQ(read_journal(read_file(file))->applied.size(), 1u);

  ASSERT_TRUE(writer.flushed());
  loaded = load_journal_file(file);
  EXPECT_TRUE(loaded->held.empty());
  EXPECT_EQ(loaded->applied[5], amended);

  ASSERT_TRUE(writer.write_ahead({full.applied[1]}, true));
  ASSERT_TRUE(writer.settle());
  // The new step got index 300, so there are 301. The call names steps 1 and 300 as never written,
  // and 301 - 2 = 299 remain. Appended lines cannot take a step out, so the journal is written
  // whole and the side file goes.
  ASSERT_TRUE(writer.flushed({1, full.applied.size()}));
  loaded = load_journal_file(file);
  EXPECT_EQ(loaded->applied.size(), full.applied.size() - 1);
  EXPECT_TRUE(loaded->held.empty());
  EXPECT_FALSE(fs::exists(side_file_path(file)));
}

TEST(JournalWriter, SideFileThatIsALinkIsNotRead) {
  TempDir dir;
  const Journal full = sample_journal(2);
  Journal held = full;
  held.applied.resize(1);
  write_file(dir / "j.json", journal_json(held));
  write_file(dir / "elsewhere", side_line(1, full.applied[1]));
  fs::create_symlink(dir / "elsewhere", side_file_path(dir / "j.json"));
  // The linked file holds a valid line for step 1, so following the link would give 2 steps. The
  // journal loads with its own single step, and without an error.
  EXPECT_EQ(*load_journal_file(dir / "j.json"), held);
}

// No journal before the first recorded step, the whole journal at it, and a
// reader sees every recorded step after each one; the end leaves the journal alone.
TEST(JournalWriter, RecordedStepsAreReadableAfterEachStep) {
  TempDir dir;
  const fs::path file = dir / "j.json";
  const Journal full = sample_journal(40);
  JournalWriter writer(file, Journal{full.id, full.time, full.install_id, full.title, {}});
  EXPECT_FALSE(fs::exists(file));
  for (std::size_t i = 0; i < full.applied.size(); ++i) {
    ASSERT_TRUE(writer.record(full.applied[i]));
    // The first step writes the journal itself, so there is nothing yet for a side file to hold.
    if (i == 0) {
      EXPECT_FALSE(fs::exists(side_file_path(file)));
    }
    const auto loaded = load_journal_file(file);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->applied.size(), i + 1);
    EXPECT_EQ(loaded->applied.back(), full.applied[i]);
  }
  EXPECT_TRUE(fs::exists(side_file_path(file)));
  // A whole write must also remove the side file, whose steps are now in the journal.
  ASSERT_TRUE(writer.write(Durability::Synced));
  EXPECT_FALSE(fs::exists(side_file_path(file)));
  EXPECT_EQ(read_file(file), journal_json(full));
}

// Rewriting the journal only when its side file outgrows it keeps the bytes
// written linear in the run's length.
TEST(JournalWriter, BytesWrittenStayLinear) {
  TempDir dir;
  const Journal full = sample_journal(5000);
  JournalWriter writer(dir / "j.json", Journal{full.id, full.time, full.install_id, full.title, {}});
  for (const AppliedStep& a : full.applied) ASSERT_TRUE(writer.record(a));
  ASSERT_TRUE(writer.write(Durability::RenameOnly));
  const std::uint64_t final_size = read_file(dir / "j.json").size();
  EXPECT_EQ(*load_journal_file(dir / "j.json"), full);
  // Rewriting the journal at every step would write about 2500 times the final size over 5000
  // steps, as the average rewrite is half of it. The bound of 4 includes the closing whole write,
  // which costs one final size by itself.
  EXPECT_LT(writer.bytes_written(), 4 * final_size) << final_size;
}

}  // namespace
}  // namespace orvn

namespace orvn {
namespace {

// The lines come without their line ends, so comparisons of these lists say nothing about CRLF or
// LF.
std::vector<std::string> lines_of(const fs::path& file) { return split_text_lines(read_file(file)).lines; }

// Opens the database read-only, so the check cannot change what it looks at. The text belongs to
// the statement and must be copied before the finalize. With no result row the answer is an empty
// string, which fails a comparison with "ok".
std::string integrity(const fs::path& db_path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
  std::string out = sqlite3_step(stmt) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)) : "";
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// Edits of a real portable resource folder change the edited lines alone.
TEST(RealFolder, EditsChangeOnlyTheirLines) {
  ORVN_REQUIRE_REALDATA(real);
  TempDir dir;
  Install install{.id = "p-real", .resource_dir = dir / "res"};
  fs::copy(real / "portable-win64", install.resource_dir, fs::copy_options::recursive);
  // The copies take over the modes of their sources, which may be read-only; without owner write
  // the steps could not edit them.
  for (const auto& e : fs::recursive_directory_iterator(install.resource_dir)) {
    fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
  }
  const fs::path res = install.resource_dir;
  const auto ini_before = lines_of(res / "reaper.ini");
  const auto kb_before = lines_of(res / "reaper-kb.ini");
  test::FakeHttp http;
  CancelFlag cancel;
  StepContext context{install, http, cancel, dir / "stage", dir / "backup", {}};
  const std::vector<Step> steps = {
      step::IniSet{"reaper.ini", "REAPER", "undomaxmem", "512"},
      step::KbScriptAdd{0, "Orvenast Tests/new script.lua", "RS_orvn_new"},
      step::KbScriptRemove{0, "Cockos/lyrics.lua"},
      step::RegistryUpsert{RegSpec{"Orvenast Tests", "Tests", "new script.lua", "", 1, "1.0", "", 0,
                                   {{"Scripts/Orvenast Tests/new script.lua", 1, 1}}}},
  };
  // Unlike the fixture's apply, nothing is flushed between steps. The key map is edited twice, so
  // the removal has to build on the held text that already contains the added line.
  for (const Step& s : steps) {
    auto applied = apply_step(s, context);
    ASSERT_TRUE(applied) << step_op(s) << ": " << message(applied);
  }
  ASSERT_TRUE(context.edits.flush());

  // The real file lacks the key: one line comes in at the end of its section.
  ASSERT_FALSE(ini_get_value(read_file(real / "portable-win64/reaper.ini"), "REAPER", "undomaxmem"));
  std::vector<std::string> ini_after = lines_of(res / "reaper.ini");
  const auto added = std::ranges::find(ini_after, "undomaxmem=512");
  ASSERT_NE(added, ini_after.end());
  // The next line being the header of the following section shows that the key went in at the end
  // of its own. Taking it out again must give exactly the old list.
  EXPECT_EQ(*(added + 1), "[verchk]");
  ini_after.erase(added);
  EXPECT_EQ(ini_after, ini_before);

  std::vector<std::string> kb_after = lines_of(res / "reaper-kb.ini");
  ASSERT_EQ(kb_after.back(), "SCR 4 0 RS_orvn_new \"Custom: new script.lua\" \"Orvenast Tests/new script.lua\"");
  kb_after.pop_back();
  std::vector<std::string> kb_expected = kb_before;
  // The expected list comes from the old lines with the same matcher the program offers. The count
  // check after it guards against a matcher that finds nothing or too much, which the comparison
  // alone could miss.
  std::erase_if(kb_expected, [](const std::string& l) { return kb_line_runs_script(l, 0, "Cockos/lyrics.lua"); });
  EXPECT_EQ(kb_expected.size(), kb_before.size() - 1);  // the bare line REAPER wrote
  EXPECT_EQ(kb_after, kb_expected);
  EXPECT_EQ(integrity(res / "ReaPack/registry.db"), "ok");
}

}  // namespace
}  // namespace orvn
