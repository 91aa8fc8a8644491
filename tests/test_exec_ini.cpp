// The line editing of REAPER's configuration files, the key map's script
// lines and the step titles.
#include <gtest/gtest.h>

#include "exec/ini.hpp"
#include "exec/step_title.hpp"

namespace orvn {
namespace {

// One text with what splitting it gives and what joining the parts gives back. The two texts
// differ when the input lacks a final line end or mixes its line ends, so this is no plain round
// trip.
struct LineCase {
  std::string in;
  std::vector<std::string> lines;
  // One CRLF anywhere makes this true for the whole text, even if other lines end in a bare LF.
  bool crlf;
  // Each line gets the one chosen end, the last line included: "a\r\nb\nc" comes back as
  // "a\r\nb\r\nc\r\n". Text with no lines stays empty.
  std::string rejoined;
};

TEST(TextLines, SplitAndJoinUnifyLineEnds) {
  const std::vector<LineCase> cases = {
      {"", {}, false, ""},
      {"a", {"a"}, false, "a\n"},
      {"a\nb\n", {"a", "b"}, false, "a\nb\n"},
      {"a\r\nb\nc", {"a", "b", "c"}, true, "a\r\nb\r\nc\r\n"},
      {"a\r\r\nb", {"a\r", "b"}, true, "a\r\r\nb\r\n"},  // only one CR goes with the LF
      {"a\rb\n", {"a\rb"}, false, "a\rb\n"},            // a lone CR stays in its line
      {"\n\n", {"", ""}, false, "\n\n"},
  };
  for (const LineCase& c : cases) {
    const TextLines split = split_text_lines(c.in);
    EXPECT_EQ(split.lines, c.lines) << c.in;
    EXPECT_EQ(split.crlf, c.crlf) << c.in;
    // Asked on the raw text, the line end must agree with the one the split stored.
    EXPECT_EQ(detect_line_ending(c.in), c.crlf) << c.in;
    EXPECT_EQ(join_text_lines(split), c.rejoined) << c.in;
  }
}

// Section and key match without regard to case. Blanks around a key are dropped, but blanks inside
// the brackets belong to the section's name. A value loses its trailing blanks and CR and keeps
// its leading blanks.
TEST(Ini, GetValue) {
  // key1 stands in three sections with different values, so a lookup that strays into the wrong
  // section returns a wrong value instead of passing by luck.
  const std::string text =
      "[reaper]\r\n  Key1 =  spaced value  \r\nother=1\n[ spaced ]\nkey1=no\n[REAPER]\nlater=2\n"
      "[x]\nkey1=x\n";
  struct Case {
    std::string section, key;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"reaper", "key1", "  spaced value"},
      {"REAPER", "KEY1", "  spaced value"},
      {"reaper", "later", "2"},  // the second block of a section is searched too
      {"spaced", "key1", std::nullopt},
      {" spaced ", "key1", "no"},
      {"x", "key1", "x"},
      {"missing", "key1", std::nullopt},
      {"reaper", "absent", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ini_get_value(text, c.section, c.key), c.want) << c.section << "/" << c.key;
  }
}

// The whole text is rewritten with one line end, not just the line that changes. A replaced line
// is written afresh in the caller's spelling: "  k  =  old " set through "K" becomes "K=new".
TEST(Ini, SetValue) {
  struct Case {
    std::string name, in, section, key;
    // No value means remove the key. If the section is missing, no header is added, yet the line
    // ends are still unified.
    std::optional<std::string> value;
    std::string want;
  };
  // Unlike the lookup, a set searches only the section's first block. With k in the second [a]
  // alone, a new line goes at the end of the first and k=old stays. A missing section is appended
  // with its header.
  const std::vector<Case> cases = {
      {"missing file", "", "reaper", "k", "v", "[reaper]\nk=v\n"},
      {"replace spaced key", "[reaper]\n  k  =  old \nz=1", "reaper", "K", "new",
       "[reaper]\nK=new\nz=1\n"},
      {"crlf anywhere", "[a]\r\nx=1\n[b]\ny=2\n", "b", "y", "3", "[a]\r\nx=1\r\n[b]\r\ny=3\r\n"},
      {"insert before next header after blanks", "[a]\nx=1\n\n[b]\n", "a", "n", "v",
       "[a]\nx=1\n\nn=v\n[b]\n"},
      {"spaced header does not match", "[ a ]\nx=1\n", "a", "x", "2", "[ a ]\nx=1\n[a]\nx=2\n"},
      {"first block only", "[a]\nq=1\n[b]\n[a]\nk=old\n", "a", "k", "new",
       "[a]\nq=1\nk=new\n[b]\n[a]\nk=old\n"},
      {"remove", "[a]\nk=1\nj=2\n", "a", "k", std::nullopt, "[a]\nj=2\n"},
      {"remove without section", "x\r\ny", "a", "k", std::nullopt, "x\r\ny\r\n"},
      {"remove from empty", "", "a", "k", std::nullopt, "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ini_set_value(c.in, c.section, c.key, c.value), c.want) << c.name;
  }
}

// Only the section number and the id are read, so a line without title and path still parses.
// Fields may be parted by tabs or several blanks. The number must fit 32 bits: 4294967296 is one
// above the largest.
TEST(KeyMap, ParseScriptLine) {
  struct Case {
    std::string line;
    std::optional<KbScriptKey> want;
  };
  const std::vector<Case> cases = {
      {"SCR 4 0 RS1234 \"Custom: a.lua\" \"a.lua\"", KbScriptKey{0, "RS1234"}},
      {"SCR\t4  +7 _RSabc", KbScriptKey{7, "_RSabc"}},
      {"SCR 4 -1 RS1", std::nullopt},
      {"SCR 4 + RS1", std::nullopt},
      {"SCR 4 0", std::nullopt},
      {"scr 4 0 RS1", std::nullopt},
      {"SCR 4 4294967296 RS1", std::nullopt},
      {"KEY 1 65 _RS1 0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_kb_script_line(c.line), c.want) << c.line;
}

TEST(KeyMap, ScriptLineNamesTheFileAndQuotesThePath) {
  EXPECT_EQ(kb_script_line(32060, "RS99", "Folder A/Sub B/My Script.lua"),
            "SCR 4 32060 RS99 \"Custom: My Script.lua\" \"Folder A/Sub B/My Script.lua\"");
  // The path is quoted even without blanks.
  EXPECT_EQ(kb_script_line(0, "RS1", "top.lua"), "SCR 4 0 RS1 \"Custom: top.lua\" \"top.lua\"");
}

// REAPER saves a path without blanks unquoted; such a line still runs the script.
TEST(KeyMap, LineRunsScriptQuotedOrBare) {
  struct Case {
    std::string line;
    std::uint32_t section;
    std::string script;
    bool want;
  };
  // Section and whole path must both match: YX/a.lua ends in X/a.lua but is another file. A path
  // with a blank counts only when quoted.
  const std::vector<Case> cases = {
      {"SCR 4 0 RS1 \"Custom: a.lua\" \"X/a.lua\"", 0, "X/a.lua", true},
      {"SCR 4 0 RS2 \"Custom: a.lua\" X/a.lua", 0, "X/a.lua", true},
      {"SCR 4 0 RS2 \"Custom: a.lua\" X/a.lua", 1, "X/a.lua", false},
      {"SCR 4 0 RS3 \"Custom: b c.lua\" \"X/b c.lua\"", 0, "X/b c.lua", true},
      {"SCR 4 0 RS3 \"Custom: b c.lua\" X/b c.lua", 0, "X/b c.lua", false},
      {"SCR 4 0 RS4 \"Custom: a.lua\" YX/a.lua", 0, "X/a.lua", false},
      {"KEY 1 65 X/a.lua", 0, "X/a.lua", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kb_line_runs_script(c.line, c.section, c.script), c.want) << c.line;
  }
}

TEST(StepTitle, EveryKind) {
  // A download is named by its URL's last segment, percent-decoded, or by the whole text if there
  // is no slash. An incomplete escape stays as written: a%2 keeps its percent sign, while %2B
  // becomes a plus.
  const std::vector<std::pair<Step, std::string>> cases = {
      {step::Download{"https://h/x/My%20Theme%2B2.zip", {}, "s", {}}, "Download My Theme+2.zip"},
      {step::Download{"https://h/x/a%2", {}, "s", {}}, "Download a%2"},
      {step::Download{"https://h/x/", {}, "s", {}}, "Download "},
      {step::Download{"noslash%41", {}, "s", {}}, "Download noslashA"},
      {step::Download{"https://h/%+A%zz", {}, "s", {}}, "Download \n%zz"},
      {step::Download{"https://h/%ff.zip", {}, "s", {}}, "Download %ff.zip"},  // not UTF-8
      {step::Extract{"a.zip", "a"}, "Extract a.zip"},
      {step::RunReaperInstaller{}, "Run REAPER installer"},
      {step::BackupProgramDir{}, "Back up REAPER program folder"},
      {step::PlaceFile{"s", "Scripts/a.lua", ""}, "Install Scripts/a.lua"},
      {step::RemoveFile{"Scripts/a.lua"}, "Remove Scripts/a.lua"},
      {step::IniSet{"reaper.ini", "reaper", "k", "v"}, "Set reaper.ini k"},
      {step::KbScriptAdd{0, "a.lua", "RS1"}, "Register action a.lua"},
      {step::KbScriptRemove{0, "a.lua"}, "Unregister action a.lua"},
      {step::RegistryUpsert{RegSpec{.package = "p.lua"}}, "Register package p.lua"},
      {step::RegistryRemove{"r", "c", "p.lua"}, "Unregister package p.lua"},
      {step::ReapackRemote{"Repo", "https://u"}, "Add ReaPack repository Repo"},
      {step::StateRecord{"pkg:x", "1", {}}, "Record pkg:x"},
      {step::StateRemove{"pkg:x"}, "Forget pkg:x"},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(step_title(s), want);
}

}  // namespace
}  // namespace orvn
