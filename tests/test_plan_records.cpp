// Plan steps, undo records and journals: their written form byte for byte,
// what the readers accept, and the exact text of every refusal they name.
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "manager/backup_records.hpp"
#include "manager/release_records.hpp"
#include "plan/journal.hpp"
#include "support/testutil.hpp"

namespace orvn {
namespace {

namespace fs = std::filesystem;

// Fixes the JSON form of plan steps, undo records and journals in both directions: what is
// written, what is accepted, and the words of each refusal in the table. Records are written with
// json::to_compact or journal_text and read with json::from_text or read_journal. Two small
// templates wrap the reading, one giving the error text and one the value. The journal with all
// the kinds is built in code and compared with stored files in this folder, so a change to that
// builder needs matching files.
const fs::path kJournalData = fs::path(ORVN_TEST_DATA_DIR) / "journal";

// Gives "<read>" when the text is accepted, so a table of refusals can also hold an input that
// must succeed, and a refusal that unexpectedly reads shows up as that word. The signature is the
// same for each T, which lets its address go into one table of function pointers.
template <class T>
std::string error_of(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? "<read>" : r.error();
}

// Uses EXPECT because an ASSERT cannot be used in a function that returns a value. After a failure
// the caller gets a default T and the test goes on, so T must be default-constructible and a
// second mismatch may follow the first.
template <class T>
T read_ok(std::string_view text) {
  auto r = json::from_text<T>(text);
  EXPECT_TRUE(r) << text << "\n" << r.error();
  return r ? *r : T{};
}

// Covers what a careless writer could lose: negative kind and flags, an empty author, spaces in
// names and two files whose numbers differ. The registry undo records below use it as the value
// before or after the change.
RegSpec sample_entry() {
  return {"ReaTeam Scripts",
          "Items",
          "Split at cursor.lua",
          "Split at cursor",
          -3,
          "1.2.0",
          "",
          -1,
          {{"Scripts/ReaTeam Scripts/Items/Split at cursor.lua", 32060, 0}, {"b.dat", 0, 7}}};
}

// One step of every kind, each beside an undo record; every undo variant occurs.
Journal every_kind_journal() {
  // The flags are a mix of true and false, so a reader that swapped complete with undone, or
  // undone with backup_pruned, would not compare equal.
  Journal j{"20250131T120000123Z-1a2b-07",
            "2025-01-31T12:00:00Z",
            "p-0123456789ab",
            "Update 3 components",
            {},
            true,
            false,
            true};
  // Keeps a step and its undo record in one entry, which makes the order of these calls the order
  // in the golden file. Moving a call changes the expected bytes.
  auto add = [&](Step s, UndoInfo u) { j.applied.push_back({std::move(s), std::move(u)}); };
  add(step::Download{"https://example.test/reaper.tar.xz", std::nullopt, "reaper.tar.xz",
                     std::nullopt},
      undo::None{});
  // The size is the largest unsigned 64-bit value, which a pass through a double or a signed
  // integer would change. The download above has neither hash nor size, so both nulls are written
  // too.
  add(step::Download{"https://example.test/a.lua", std::string(64, 'a'), "a.lua",
                     18446744073709551615ull},
      undo::None{});
  add(step::Extract{"reaper.tar.xz", "reaper"}, undo::None{});
  add(step::BackupProgramDir{"/opt/REAPER"},
      undo::ProgramDirRestore{
          "/opt/REAPER", "/r/Orvenast/backup/run/program", {{"reaper", "00ff"}}});
  add(step::RunReaperInstaller{"reaper.tar.xz", false, "/opt/REAPER", true},
      undo::ProgramDirDiff{"/opt/REAPER",
                           "/r/Orvenast/backup/run/program",
                           {{"reaper", std::string(64, 'b')}},
                           {{"Plugins/new.so", std::string(64, 'c')}},
                           {"old.txt"},
                           {}});
  // The path has letters outside ASCII, in the step and again in its undo record, so the golden
  // bytes also fix how such text is written.
  add(step::PlaceFile{"a.lua", "Scripts/\u00d6konom \u2603.lua", ""},
      undo::DeleteNew{"Scripts/\u00d6konom \u2603.lua", std::string(64, 'd')});
  // The step's hash is in upper case and the undo record's in lower case. Both must come back as
  // they went in, so neither the writer nor the reader may change the case.
  add(step::PlaceFile{"b.lua", "Scripts/b.lua", "ABCDEF"},
      undo::RestoreBackup{"Scripts/b.lua", "/r/Orvenast/backup/run/1", "abcdef"});
  add(step::RemoveFile{"Scripts/c.lua"},
      undo::RestoreBackup{"Scripts/c.lua", "/r/Orvenast/backup/run/2", std::nullopt});
  // The quotes in the value have to be escaped on writing. The missing previous value means the
  // key did not exist before, which is different from a key that was empty.
  add(step::IniSet{"reaper.ini", "REAPER", "lastthemefn5", "Default \"dark\""},
      undo::IniRestore{"reaper.ini", "REAPER", "lastthemefn5", std::nullopt, "Default \"dark\""});
  // Uses the largest unsigned 32-bit section number. The undo record keeps the complete line,
  // quotes included, where the step has just its parts.
  add(step::KbScriptAdd{4294967295u, "ReaTeam Scripts/Items/x.lua", "_RS0123"},
      undo::KbRemoveLine{R"(SCR 4 0 RS0123 "Custom: x.lua" "ReaTeam Scripts/Items/x.lua")"});
  add(step::KbScriptRemove{0, "y.lua"},
      undo::KbRestoreLine{{"SCR 4 0 RSa \"a\" y.lua", "SCR 4 0 RSb \"b\" y.lua"}});
  // An entry that was new has no previous value, and the removal below has no written one. The two
  // cases together show that either side of a RegistryRestore can be null.
  add(step::RegistryUpsert{sample_entry()}, undo::RegistryRestore{std::nullopt, sample_entry()});
  add(step::RegistryRemove{"ReaTeam Scripts", "Items", "Old.lua"},
      undo::RegistryRestore{sample_entry(), std::nullopt});
  add(step::ReapackRemote{"ReaTeam Extensions", "https://example.test/index.xml"},
      undo::RemoteRemove{"ReaTeam Extensions",
                         "remote0=ReaTeam Extensions|https://old.test/index.xml|1|2",
                         "remote0=ReaTeam Extensions|https://example.test/index.xml|1|2"});
  // The previous state is a free JSON value and not a typed record. Its files are a list of pairs,
  // and it holds a time that the step itself does not have.
  add(step::StateRecord{"reapack:ReaTeam Scripts/Items/x",
                        "1.2.0",
                        {{"Scripts/a.lua", ""}, {"Scripts/b.lua", "abcdef"}}},
      undo::StateRestore{
          "reapack:ReaTeam Scripts/Items/x",
          nlohmann::json::parse(
              R"({"version":"1.1","files":[["Scripts/a.lua","aa"]],"time":"2024-12-01T00:00:00Z"})")});
  add(step::StateRemove{"sws"}, undo::StateRestore{"sws", std::nullopt});
  return j;
}

TEST(JournalGolden, EveryKindWrittenAndReadBackByteForByte) {
  const Journal j = every_kind_journal();
  const std::string golden = test::read_file(kJournalData / "every_kind.json");
  // An empty golden text would make the comparisons below say nothing useful, so the test stops
  // here.
  ASSERT_FALSE(golden.empty());

  EXPECT_EQ(journal_text(j), golden);
  // Written straight out, both forms have the bytes of the record's tree.
  EXPECT_EQ(journal_text(j), json::dump_pretty(json::write_value(j)));
  EXPECT_EQ(json::to_compact(j), json::dump_compact(json::write_value(j)));
  auto back = read_journal(golden);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, j);
  // Writing the journal that was just read must give the file's bytes again, which catches a value
  // that reads as equal but is written differently.
  EXPECT_EQ(journal_text(*back), golden);

  // Every step kind and every undo variant is in the file.
  std::set<std::size_t> kinds, variants;
  for (const AppliedStep& a : j.applied) {
    kinds.insert(a.step.index());
    variants.insert(a.undo.index());
  }
  // The sets hold the variant positions that occurred. A new step kind or undo variant raises the
  // variant's size, and these two checks fail until the sample journal includes it.
  EXPECT_EQ(kinds.size(), std::variant_size_v<Step>);
  EXPECT_EQ(variants.size(), std::variant_size_v<UndoInfo>);
}

TEST(JournalGolden, TagsLastUnknownKeysAndMissingCompleteRead) {
  // The same journal with every "op" and "undo" last, unknown keys at every
  // level and no `complete`.
  Journal expected = every_kind_journal();
  // The file lacks this flag, and absence must read as false. The other two flags are in the file
  // and keep their values.
  expected.complete = false;
  auto back = read_journal(test::read_file(kJournalData / "tags_last.json"));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, expected);
}

// Unknown keys are skipped, but an unknown undo tag is not: one such record refuses the journal as
// a whole instead of being dropped from it. The message lists the accepted tags, so a new variant
// changes this text too.
TEST(JournalGolden, UnknownUndoTagRefusesTheWholeJournal) {
  auto back = read_journal(test::read_file(kJournalData / "unknown_undo_tag.json"));
  ASSERT_FALSE(back);
  EXPECT_EQ(
      back.error(),
      "unknown variant `delete_old`, expected one of `none`, `delete_new`, `restore_backup`, "
      "`ini_restore`, `kb_remove_line`, `kb_restore_line`, `registry_restore`, `remote_remove`, "
      "`program_dir_restore`, `program_dir_diff`, `state_restore`");
}

// Every fixed text the readers give, each once, with an input that produces it.
TEST(ReaderTexts, EveryFixedTextAndAnInputThatGivesIt) {
  using Reader = std::string (*)(std::string_view);
  // Each row names its own reader, so one table can cover records of different types. One row
  // expects "<read>": an empty array is a valid pending record, while the number 7 in the same
  // place is refused.
  struct Case {
    Reader read;
    const char* input;
    const char* message;
  };
  // Short names for the three readers used most in the table.
  const Reader step = &error_of<Step>, undo = &error_of<UndoInfo>, journal = &error_of<Journal>;
  // In the array form the tag is not counted, so ["extract","a"] has length 1. When an array is
  // too short, the number names the first missing element that has no default. That can exceed the
  // count given: ["v1.6"] holds one element but reports 3, because the next two may be absent.
  // When it is too long, the real length is reported against "elements in sequence". A number
  // beyond its type's range is an invalid value, while 32060.0 is an invalid type even though it
  // is whole.
  const Case cases[] = {
      // Step envelope
      {step, "null", "invalid type: null, expected internally tagged enum Step"},
      {step, R"({"url":"u","stage":"s"})", "missing field `op`"},
      {step, "[]", "missing field `op`"},
      {step, R"({"op":"remove_file","target":"a","op":"remove_file"})", "duplicate field `op`"},
      {step, R"({"op":0})", "invalid type: integer `0`, expected variant identifier"},
      {step, R"({"op":"download "})",
       "unknown variant `download `, expected one of `download`, `extract`, "
       "`run_reaper_installer`, "
       "`backup_program_dir`, `place_file`, `remove_file`, `ini_set`, `kb_script_add`, "
       "`kb_script_remove`, `registry_upsert`, `registry_remove`, `reapack_remote`, "
       "`state_record`, "
       "`state_remove`"},
      // Step kinds: too short, too long, missing and repeated keys
      {step, R"(["download","https://x.test/a",null])",
       "invalid length 2, expected struct variant Step::Download with 4 elements"},
      {step, R"(["extract","a"])",
       "invalid length 1, expected struct variant Step::Extract with 2 elements"},
      {step, R"(["run_reaper_installer","s",true])",
       "invalid length 2, expected struct variant Step::RunReaperInstaller with 4 elements"},
      {step, R"(["backup_program_dir"])",
       "invalid length 0, expected struct variant Step::BackupProgramDir with 1 element"},
      {step, R"(["place_file","s","t"])",
       "invalid length 2, expected struct variant Step::PlaceFile with 3 elements"},
      {step, R"(["remove_file"])",
       "invalid length 0, expected struct variant Step::RemoveFile with 1 element"},
      {step, R"(["ini_set","reaper.ini","REAPER","k"])",
       "invalid length 3, expected struct variant Step::IniSet with 4 elements"},
      {step, R"(["kb_script_add",0,"x.lua"])",
       "invalid length 2, expected struct variant Step::KbScriptAdd with 3 elements"},
      {step, R"(["kb_script_remove",0])",
       "invalid length 1, expected struct variant Step::KbScriptRemove with 2 elements"},
      {step, R"(["registry_upsert"])",
       "invalid length 0, expected struct variant Step::RegistryUpsert with 1 element"},
      {step, R"(["registry_remove","r","c"])",
       "invalid length 2, expected struct variant Step::RegistryRemove with 3 elements"},
      {step, R"(["reapack_remote","n"])",
       "invalid length 1, expected struct variant Step::ReapackRemote with 2 elements"},
      {step, R"(["state_record","id","1.0"])",
       "invalid length 2, expected struct variant Step::StateRecord with 3 elements"},
      {step, R"(["state_remove"])",
       "invalid length 0, expected struct variant Step::StateRemove with 1 element"},
      {step, R"(["remove_file","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {step, R"(["extract","a","b","c"])", "invalid length 3, expected 2 elements in sequence"},
      {step, R"({"op":"download","into":"x"})", "missing field `url`"},
      {step, R"({"op":"kb_script_add","Section_id":0,"script":"s","command_id":"c"})",
       "missing field `section_id`"},
      {step, R"({"op":"kb_script_remove","section_id":0,"script":"a","script":"b"})",
       "duplicate field `script`"},
      // Step values
      {step, R"({"op":"place_file","stage":"s","target":"t","sha256":null})",
       "invalid type: null, expected a string"},
      {step,
       R"({"op":"run_reaper_installer","stage":"s","portable":"true","target_dir":"","reversible":false})",
       "invalid type: string \"true\", expected a boolean"},
      {step, R"({"op":"download","url":"u","sha256":null,"stage":"s","size_hint":-1})",
       "invalid value: integer `-1`, expected u64"},
      {step, R"({"op":"download","url":"u","sha256":null,"stage":"s","size_hint":1e3})",
       "invalid type: floating point `1000.0`, expected u64"},
      {step, R"({"op":"kb_script_remove","section_id":4294967296,"script":"s"})",
       "invalid value: integer `4294967296`, expected u32"},
      {step, R"({"op":"kb_script_remove","section_id":32060.0,"script":"s"})",
       "invalid type: floating point `32060.0`, expected u32"},
      {step, R"({"op":"state_record","component_id":"c","version":"v","files":null})",
       "invalid type: null, expected a sequence"},
      {step, R"({"op":"state_record","component_id":"c","version":"v","files":[{"a":"b"}]})",
       "invalid type: map, expected a tuple of size 2"},
      {step, R"({"op":"state_record","component_id":"c","version":"v","files":[["a"]]})",
       "invalid length 1, expected a tuple of size 2"},
      {step, R"({"op":"state_record","component_id":"c","version":"v","files":[["a","b","c"]]})",
       "invalid length 3, expected 2 elements in sequence"},
      // RegSpec, inside a registry_upsert
      {step, R"({"op":"registry_upsert","entry":"x"})",
       "invalid type: string \"x\", expected struct RegSpec"},
      {step, R"(["registry_upsert",["r","c","p","d",1,"v","a",0]])",
       "invalid length 8, expected struct RegSpec with 9 elements"},
      {step, R"(["registry_upsert",["r","c","p","d",1,"v","a",0,[],"x"]])",
       "invalid length 10, expected 9 elements in sequence"},
      {step, R"(["registry_upsert",["r","c","p","d",1,"v","a",0,[["f",0]]]])",
       "invalid length 2, expected a tuple of size 3"},
      {step, R"(["registry_upsert",["r","c","p","d",1,"v","a",0,[{"path":"f"}]]])",
       "invalid type: map, expected a tuple of size 3"},
      {step, R"(["registry_upsert",["r","c","p","d",1,"v","a",0,[["f",0,0,0]]]])",
       "invalid length 4, expected 3 elements in sequence"},
      {step, R"(["registry_upsert",["r","c","p","d",1,"v","a",9223372036854775808,[]]])",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {step, R"(["registry_upsert",["r","c","p","d",3.0,"v","a",0,[]]])",
       "invalid type: floating point `3.0`, expected i64"},
      {step,
       R"({"op":"registry_upsert","entry":{"remote":"r","category":"c","package":"p","desc":"d","kind":1,"version":"v","author":"a","files":[]}})",
       "missing field `flags`"},
      // UndoInfo envelope
      {undo, "\"none\"", "invalid type: string \"none\", expected internally tagged enum UndoInfo"},
      {undo, R"({"target":"t"})", "missing field `undo`"},
      {undo, R"({"undo":"none","undo":"none"})", "duplicate field `undo`"},
      {undo, R"({"undo":"Delete_New"})",
       "unknown variant `Delete_New`, expected one of `none`, `delete_new`, `restore_backup`, "
       "`ini_restore`, `kb_remove_line`, `kb_restore_line`, `registry_restore`, `remote_remove`, "
       "`program_dir_restore`, `program_dir_diff`, `state_restore`"},
      {undo, R"(["none",1])", "invalid length 1, expected 0 elements in sequence"},
      // UndoInfo variants whose array form is too short
      {undo, R"(["delete_new","t"])",
       "invalid length 1, expected struct variant UndoInfo::DeleteNew with 2 elements"},
      {undo, R"(["restore_backup","t","b"])",
       "invalid length 2, expected struct variant UndoInfo::RestoreBackup with 3 elements"},
      {undo, R"(["ini_restore","f","s"])",
       "invalid length 2, expected struct variant UndoInfo::IniRestore with 5 elements"},
      {undo, R"(["kb_remove_line"])",
       "invalid length 0, expected struct variant UndoInfo::KbRemoveLine with 1 element"},
      {undo, R"(["kb_restore_line"])",
       "invalid length 0, expected struct variant UndoInfo::KbRestoreLine with 1 element"},
      {undo, R"(["remote_remove"])",
       "invalid length 0, expected struct variant UndoInfo::RemoteRemove with 3 elements"},
      {undo, R"(["program_dir_restore","d"])",
       "invalid length 1, expected struct variant UndoInfo::ProgramDirRestore with 3 elements"},
      {undo, R"(["program_dir_diff","d"])",
       "invalid length 1, expected struct variant UndoInfo::ProgramDirDiff with 6 elements"},
      {undo, R"(["state_restore"])",
       "invalid length 0, expected struct variant UndoInfo::StateRestore with 2 elements"},
      {undo, R"(["registry_restore",null,null,null])",
       "invalid length 3, expected 2 elements in sequence"},
      // A variant's own reader given neither an object nor an array. The tagged
      // reader never hands it one, but the names are fixed.
      {&error_of<undo::None>, "1",
       "invalid type: integer `1`, expected unit variant UndoInfo::None"},
      {&error_of<undo::DeleteNew>, "1",
       "invalid type: integer `1`, expected struct variant UndoInfo::DeleteNew"},
      {&error_of<undo::RestoreBackup>, "1",
       "invalid type: integer `1`, expected struct variant UndoInfo::RestoreBackup"},
      {&error_of<undo::IniRestore>, "1",
       "invalid type: integer `1`, expected struct variant UndoInfo::IniRestore"},
      {&error_of<undo::KbRemoveLine>, "1",
       "invalid type: integer `1`, expected struct variant UndoInfo::KbRemoveLine"},
      {&error_of<undo::KbRestoreLine>, "1",
       "invalid type: integer `1`, expected struct variant UndoInfo::KbRestoreLine"},
      {&error_of<undo::RegistryRestore>, "1",
       "invalid type: integer `1`, expected struct variant UndoInfo::RegistryRestore"},
      {&error_of<undo::RemoteRemove>, "1",
       "invalid type: integer `1`, expected struct variant UndoInfo::RemoteRemove"},
      {&error_of<undo::ProgramDirRestore>, "1",
       "invalid type: integer `1`, expected struct variant UndoInfo::ProgramDirRestore"},
      {&error_of<undo::ProgramDirDiff>, "1",
       "invalid type: integer `1`, expected struct variant UndoInfo::ProgramDirDiff"},
      {&error_of<undo::StateRestore>, "1",
       "invalid type: integer `1`, expected struct variant UndoInfo::StateRestore"},
      // Journal and AppliedStep
      {journal, "true", "invalid type: boolean `true`, expected struct Journal"},
      {journal, R"(["i","t","p","T",[],false])",
       "invalid length 6, expected struct Journal with 8 elements"},
      {journal, R"(["i","t","p","T",[],false,false,false,1])",
       "invalid length 9, expected 8 elements in sequence"},
      {journal, R"(["i","t","p","T",[5],false,false])",
       "invalid type: integer `5`, expected struct AppliedStep"},
      {journal, R"(["i","t","p","T",[[["remove_file","a"]]],false,false])",
       "invalid length 1, expected struct AppliedStep with 2 elements"},
      // Backup records
      {&error_of<Known>, "1", "invalid type: integer `1`, expected struct Known"},
      {&error_of<Known>, "[1]", "invalid length 1, expected struct Known with 2 elements"},
      {&error_of<BackupManifest>, R"("m")", "invalid type: string \"m\", expected struct Manifest"},
      {&error_of<BackupManifest>, R"([1,"c","manual","l","i","s",0])",
       "invalid length 7, expected struct Manifest with 9 elements"},
      // Release, update and cache records
      {&error_of<RawRelease>, "null", "invalid type: null, expected struct RawRelease"},
      {&error_of<RawRelease>, R"(["v1.6"])",
       "invalid length 3, expected struct RawRelease with 6 elements"},
      {&error_of<RawRelease>, R"({"assets":[1]})",
       "invalid type: integer `1`, expected struct RawAsset"},
      {&error_of<RawRelease>, R"({"assets":[["a.dll",null]]})",
       "invalid length 2, expected struct RawAsset with 5 elements"},
      {&error_of<Manifest>, "5", "invalid type: integer `5`, expected struct Manifest"},
      {&error_of<Manifest>, R"(["1.5.0"])",
       "invalid length 1, expected struct Manifest with 2 elements"},
      {&error_of<Manifest>, R"({"version":"1","files":[true]})",
       "invalid type: boolean `true`, expected struct ManifestFile"},
      {&error_of<Manifest>, R"({"version":"1","files":[["a.deb"]]})",
       "invalid length 2, expected struct ManifestFile with 5 elements"},
      {&error_of<UpdateState>, R"("x")", "invalid type: string \"x\", expected struct UpdateState"},
      {&error_of<UpdateState>, R"({"pending":[]})", "<read>"},
      {&error_of<UpdateState>, R"({"pending":7})",
       "invalid type: integer `7`, expected struct Pending"},
      {&error_of<CacheMeta>, "0", "invalid type: integer `0`, expected struct CacheMeta"},
      {&error_of<CacheMeta>, R"(["2025-01-31T12:00:00Z"])",
       "invalid length 1, expected struct CacheMeta with 2 elements"},
  };
  // The input is printed on a failure because many rows expect similar texts. Two record types,
  // BackupManifest and Manifest, both call themselves "struct Manifest" in their messages, so the
  // message does not tell which reader refused.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.message) << c.input;
}

TEST(StepRecord, EveryKindRoundTripsAtTheEdgesOfItsValues) {
  // Empty strings, zero and the largest numbers are the values most easily confused with absence.
  // The second download has an empty hash, which must come back as an empty string and not as
  // null, and the first has a size of 0, which must stay a size.
  const Step steps[] = {
      step::Download{"", std::nullopt, "", 0},
      step::Download{"u", "", "s", std::numeric_limits<std::uint64_t>::max()},
      step::Extract{"", ""},
      step::RunReaperInstaller{"", true, "", true},
      step::BackupProgramDir{""},
      step::PlaceFile{"", "", ""},
      step::RemoveFile{""},
      step::IniSet{"", "", "", ""},
      step::KbScriptAdd{0, "", ""},
      step::KbScriptRemove{std::numeric_limits<std::uint32_t>::max(), ""},
      step::RegistryUpsert{RegSpec{}},
      step::RegistryRemove{"", "", ""},
      step::ReapackRemote{"", ""},
      step::StateRecord{"", "", {}},
      step::StateRemove{""},
  };
  for (const Step& s : steps) {
    const std::string text = json::to_compact(s);
    // The tag has to be the first key written and has to be the name step_op gives, so the two
    // sources of that name cannot drift apart.
    EXPECT_TRUE(text.starts_with(R"({"op":")" + std::string(step_op(s)) + "\"")) << text;
    auto back = json::from_text<Step>(text);
    ASSERT_TRUE(back) << text << "\n" << back.error();
    EXPECT_EQ(*back, s) << text;
  }
  // Fixes the key order and shows both cases next to each other: the absent hash is written as
  // null, while the size 0 is written as 0.
  EXPECT_EQ(json::to_compact(Step{step::Download{"u", std::nullopt, "s", 0}}),
            R"({"op":"download","url":"u","sha256":null,"stage":"s","size_hint":0})");
  EXPECT_EQ(json::to_compact(Step{step::KbScriptAdd{32060, "x.lua", "_RSx"}}),
            R"({"op":"kb_script_add","section_id":32060,"script":"x.lua","command_id":"_RSx"})");
}

TEST(StepRecord, AcceptedForms) {
  struct Case {
    const char* input;
    Step expected;
  };
  // In the first row the tag comes last, so the reader must hold the other keys until it knows the
  // kind. The key "into" belongs to extract and is skipped for a download. Key names are
  // case-sensitive: Section_id is ignored as unknown, and the 0 from section_id is used. The last
  // row puts the smallest and largest signed 64-bit numbers in kind and flags.
  const Case cases[] = {
      // Optional fields left out; plan-view members and keys of other kinds skipped; "op" last.
      {R"({"url":"u","stage":"s","label":"L","bytes":5,"host":"h","into":"x","op":"download"})",
       step::Download{"u", std::nullopt, "s", std::nullopt}},
      {R"(["download","u",null,"s",null])", step::Download{"u", std::nullopt, "s", std::nullopt}},
      {R"(["remove_file","t"])", step::RemoveFile{"t"}},
      {R"(["state_record","c","1",[["a",""]]])", step::StateRecord{"c", "1", {{"a", ""}}}},
      {R"({"op":"kb_script_add","Section_id":5,"section_id":0,"script":"s","command_id":"c"})",
       step::KbScriptAdd{0, "s", "c"}},
      // RegSpec: keys in another order, an extra key, and the array form.
      {R"({"op":"registry_upsert","entry":{"files":[["f",-1,2]],"flags":-1,"author":"","version":"v","kind":3,"desc":"","package":"p","category":"c","remote":"r","x":1}})",
       step::RegistryUpsert{{"r", "c", "p", "", 3, "v", "", -1, {{"f", -1, 2}}}}},
      {R"(["registry_upsert",["r","c","p","d",-9223372036854775808,"v","a",9223372036854775807,[]]])",
       step::RegistryUpsert{{"r",
                             "c",
                             "p",
                             "d",
                             std::numeric_limits<std::int64_t>::min(),
                             "v",
                             "a",
                             std::numeric_limits<std::int64_t>::max(),
                             {}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_ok<Step>(c.input), c.expected) << c.input;
}

TEST(UndoRecord, AcceptedFormsAndDefaults) {
  struct Case {
    const char* input;
    UndoInfo expected;
  };
  // Arrays may stop early where the remaining elements have defaults: ["ini_restore","f","s","k"]
  // gives no previous value and an empty written text. A previous value of "" stays an empty
  // string and does not become absent. For state_restore, null means no earlier state, while any
  // other JSON, even plain text, is kept. The first row repeats the key "n" without harm, since
  // repeats are refused just for known keys.
  const Case cases[] = {
      {R"({"undo":"none","target":[{"x":null}],"n":1.5,"n":true})", undo::None{}},
      {R"(["none"])", undo::None{}},
      {R"({"target":"t","installed_sha256":"h","backup":"b","undo":"delete_new"})",
       undo::DeleteNew{"t", "h"}},
      {R"(["delete_new","t","h"])", undo::DeleteNew{"t", "h"}},
      {R"({"undo":"restore_backup","target":"t","backup":"b"})",
       undo::RestoreBackup{"t", "b", std::nullopt}},
      {R"(["restore_backup","t","b",null])", undo::RestoreBackup{"t", "b", std::nullopt}},
      {R"({"undo":"ini_restore","file":"f","section":"s","key":"k"})",
       undo::IniRestore{"f", "s", "k", std::nullopt, ""}},
      {R"(["ini_restore","f","s","k"])", undo::IniRestore{"f", "s", "k", std::nullopt, ""}},
      {R"({"undo":"ini_restore","file":"f","section":"s","key":"k","previous":""})",
       undo::IniRestore{"f", "s", "k", "", ""}},
      {R"({"undo":"kb_restore_line","lines":[]})", undo::KbRestoreLine{}},
      {R"({"undo":"registry_restore"})", undo::RegistryRestore{}},
      {R"(["registry_restore"])", undo::RegistryRestore{}},
      {R"({"undo":"remote_remove","name":"n"})", undo::RemoteRemove{"n", std::nullopt, ""}},
      {R"({"undo":"program_dir_restore","dir":"d","backup":"b"})",
       undo::ProgramDirRestore{"d", "b", {}}},
      {R"(["program_dir_diff","d","b"])", undo::ProgramDirDiff{"d", "b", {}, {}, {}, {}}},
      {R"({"undo":"state_restore","component_id":"c","previous":null})",
       undo::StateRestore{"c", std::nullopt}},
      {R"({"undo":"state_restore","component_id":"c","previous":"text"})",
       undo::StateRestore{"c", "text"}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_ok<UndoInfo>(c.input), c.expected) << c.input;

  // Defaults stand in for absent keys, not for wrong values. An explicit null is refused for text
  // and for a list, a number is refused where a hash or a line belongs, and the array with six
  // elements is one too long for ini_restore.
  const char* refused[] = {
      R"({"undo":"ini_restore","file":"f","section":"s","key":"k","written":null})",
      R"({"undo":"program_dir_restore","dir":"d","backup":"b","entries":null})",
      R"({"undo":"program_dir_diff","dir":"d","backup":"b","created":[["a",1]]})",
      R"({"undo":"kb_restore_line","lines":["a",1]})",
      R"(["ini_restore","f","s","k",null,"",1])",
  };
  // Just the refusal is checked here, not its wording.
  for (const char* text : refused) EXPECT_NE(error_of<UndoInfo>(text), "<read>") << text;
}

TEST(UndoRecord, WrittenFormKeepsEveryKeyAndSortsStateValues) {
  // A record without fields is written with its tag alone.
  EXPECT_EQ(json::to_compact(UndoInfo{undo::None{}}), R"({"undo":"none"})");
  // A key of another variant is dropped, and absent values come back as null.
  EXPECT_EQ(
      json::to_compact(read_ok<UndoInfo>(
          R"({"undo":"ini_restore","backup":"b","key":"k","section":"s","file":"f"})")),
      R"({"undo":"ini_restore","file":"f","section":"s","key":"k","previous":null,"written":""})");
  // Both sides are absent, yet both keys are written, so the written form has the same keys
  // whatever the values are.
  EXPECT_EQ(json::to_compact(UndoInfo{undo::RegistryRestore{}}),
            R"({"undo":"registry_restore","previous":null,"written":null})");
  // The earlier component state is kept as it was, its object keys sorted at every depth.
  const char* state =
      R"({"undo":"state_restore","component_id":"c","previous":{"version":"1","files":[["b",""],{"z":1,"a":-2.5}],"time":"t"}})";
  // Sorting applies to object keys, also inside arrays: "z","a" becomes "a","z". The array's own
  // elements keep their order, and -2.5 remains a fraction.
  EXPECT_EQ(
      json::to_compact(read_ok<UndoInfo>(state)),
      R"({"undo":"state_restore","component_id":"c","previous":{"files":[["b",""],{"a":-2.5,"z":1}],"time":"t","version":"1"}})");
  // This number is too large for a signed 64-bit integer and a double could not hold it exactly,
  // so matching digits show that it was kept as an unsigned integer.
  EXPECT_EQ(json::to_compact(read_ok<UndoInfo>(
                R"({"undo":"state_restore","component_id":"c","previous":18446744073709551615})")),
            R"({"undo":"state_restore","component_id":"c","previous":18446744073709551615})");
}

TEST(JournalRecord, FlagsDefaultsAndDocumentRules) {
  // Opens no brace and leaves out undone, so each check can add its own ending and test one flag
  // at a time.
  const std::string head = R"("id":"i","time":"t","install_id":"p","title":"T","applied":[])";
  Journal empty{"i", "t", "p", "T", {}, false, false, false};
  // Just undone is given. The missing complete and backup_pruned both read as false.
  EXPECT_EQ(read_ok<Journal>("{" + head + R"(,"undone":false})"), empty);
  // The array has seven of the eight elements. The last one has a default and may be left out.
  EXPECT_EQ(read_ok<Journal>(R"(["i","t","p","T",[],false,false])"), empty);
  // An unknown key with nested content is skipped, and a line ending after the document is
  // allowed.
  EXPECT_EQ(read_ok<Journal>("{" + head + R"(,"undone":false,"extra":{"a":[1]}})" + "\r\n"), empty);

  // Unlike the other two flags, undone has no default. A journal without it is refused, so it
  // cannot be taken for one that was not undone.
  EXPECT_EQ(error_of<Journal>("{" + head + "}"), "missing field `undone`");
  // The title is missing as well, but the error names id, the first missing field in declared
  // order.
  EXPECT_EQ(error_of<Journal>(R"({"time":"t","install_id":"p","applied":[],"undone":false})"),
            "missing field `id`");
  // Numbers do not stand for booleans, so 1 is refused and not read as true.
  EXPECT_EQ(error_of<Journal>("{" + head + R"(,"undone":false,"complete":1})"),
            "invalid type: integer `1`, expected a boolean");
  // Absence gives the default, but an explicit null is refused.
  EXPECT_EQ(error_of<Journal>("{" + head + R"(,"undone":false,"complete":null})"),
            "invalid type: null, expected a boolean");
  // One text holds one document: a second object after the first is refused, where white space was
  // accepted above.
  EXPECT_NE(error_of<Journal>("{" + head + R"(,"undone":false} {})"), "<read>");
  // An applied step whose undo record lacks its own tag spoils the journal.
  EXPECT_EQ(
      error_of<Journal>(
          R"(["i","t","p","T",[{"step":["remove_file","a"],"undo":{"target":"a"}}],false,false])"),
      "missing field `undo`");
  // An applied entry needs both halves. An undo record without its step is refused even when that
  // undo record is valid by itself.
  EXPECT_EQ(error_of<Journal>(R"(["i","t","p","T",[{"undo":{"undo":"none"}}],false,false])"),
            "missing field `step`");

  // Every combination of the flags round-trips; the text starts with `id` and ends at the brace.
  for (int bits = 0; bits < 8; ++bits) {
    // Each of the three low bits drives one flag, so 0 to 7 covers all the combinations. For
    // example 5, binary 101, sets complete and backup_pruned and leaves undone false.
    Journal j = empty;
    j.complete = bits & 1;
    j.undone = bits & 2;
    j.backup_pruned = bits & 4;
    const std::string text = journal_text(j);
    EXPECT_TRUE(text.starts_with("{\n  \"id\": \"i\",")) << text;
    // The doubled brace is fmt's way to write a single one. The text ends right at that brace,
    // with no newline after it, and backup_pruned is the last key.
    EXPECT_TRUE(text.ends_with(fmt::format("\"backup_pruned\": {}\n}}", j.backup_pruned))) << text;
    // An empty list stays on one line as [] even in the indented form.
    EXPECT_NE(text.find("\"applied\": [],"), std::string::npos) << text;
    EXPECT_EQ(read_ok<Journal>(text), j);
  }
}

}  // namespace
}  // namespace orvn
