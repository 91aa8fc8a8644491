// The writer of reapack.ini: one remote added or brought up to date, every
// other byte of the file kept, and the refusals of names and URLs.
#include <gtest/gtest.h>

#include "reapack_ini.hpp"
#include "support/testutil.hpp"

namespace orvn {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// A fresh temporary folder comes with each test, because gtest builds a new fixture object per
// test, so no file carries over from one test to the next. Tests of successful edits mostly go
// through edit(), which writes the starting text, runs the edit and reads the result back. Tests
// that expect an error call edit_reapack_ini directly, since edit() records a failure when the
// result holds no value.
class ReapackIni : public ::testing::Test {
 protected:
  // Writes `before`, adds the remote and gives the file afterwards.
  std::string edit(std::string_view before, std::string_view name, std::string_view url,
                   bool expect_change = true) {
    // Writing the starting text on each call lets the table tests call edit() in a loop without
    // one case's result leaking into the next.
    write_file(ini(), before);
    auto changed = edit_reapack_ini(dir / "reapack.ini", name, url);
    // EXPECT instead of ASSERT, as the fatal macros return from the function without a value and
    // so do not compile in one that returns a string. The error is read just when the check fails.
    EXPECT_TRUE(changed) << changed.error().message();
    // The check above does not stop the function, so the value may be read just when there is one.
    if (changed) {
      EXPECT_EQ(*changed, expect_change);
    }
    return read_file(ini());
  }
  fs::path ini() const { return dir / "reapack.ini"; }

  TempDir dir;
};

// Three counted remotes between two other sections. The remote01 line is a trap: its number has a
// leading zero, so it must neither count as remote 1 nor shift the numbering, and it has to stay
// where it is.
constexpr std::string_view kThree =
    "[general]\n"
    "version=4\n"
    "[remotes]\n"
    "remote0=A|https://a.example/index.xml|1|2\n"
    "remote01=Leading zero|https://z.example/i.xml|1|2\n"
    "remote1=B|https://b.example/index.xml|0|1\n"
    "remote2=C|https://c.example/index.xml|1|2\n"
    "size=3\n"
    "[browser]\n"
    "state=\n";

TEST_F(ReapackIni, AddsBehindTheLastRemoteAndCountsIt) {
  // With size=3 the numbers 0 to 2 are in use, so the new line becomes remote3 right behind
  // remote2, and the size goes to 4. A new remote gets the end fields 1|2.
  const std::string after = edit(kThree, "New", "https://new.example/index.xml");
  EXPECT_EQ(after,
            "[general]\n"
            "version=4\n"
            "[remotes]\n"
            "remote0=A|https://a.example/index.xml|1|2\n"
            "remote01=Leading zero|https://z.example/i.xml|1|2\n"
            "remote1=B|https://b.example/index.xml|0|1\n"
            "remote2=C|https://c.example/index.xml|1|2\n"
            "remote3=New|https://new.example/index.xml|1|2\n"
            "size=4\n"
            "[browser]\n"
            "state=\n");

  // The same call again changes nothing and writes nothing.
  auto again = edit_reapack_ini(dir / "reapack.ini", "New", "https://new.example/index.xml");
  // Fatal, because the next line reads the value inside the result.
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(read_file(ini()), after);
  // The folder holds reapack.ini and nothing else, so a leftover file from writing would make the
  // distance 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "no temporary file left";
}

TEST_F(ReapackIni, BringsARemoteOfTheSameNameUpToDateInPlace) {
  struct Case {
    // The line that stands for remote1 in the file before the edit.
    std::string line;
    std::string url;
    std::string written;  // empty: nothing to write
  };
  // Just the URL is replaced when it differs, and the fields behind it stay, even odd ones such as
  // yes|0|extra. With an equal URL, a third field of 0 is set to 1 while the fourth keeps its 1. A
  // line that ends after the URL gains 1|2 when its URL changes, but is left short when the URL
  // already matches. The last case shows that the key is matched whatever its letter case and is
  // not rewritten.
  const Case cases[] = {
      {"remote1=B|https://b.example/old.xml|1|7", "https://b.example/new.xml",
       "remote1=B|https://b.example/new.xml|1|7"},
      {"remote1=B|https://b.example/old.xml|yes|0|extra", "https://b.example/new.xml",
       "remote1=B|https://b.example/new.xml|yes|0|extra"},
      {"remote1=B|https://b.example/i.xml|0|1", "https://b.example/i.xml",
       "remote1=B|https://b.example/i.xml|1|1"},
      {"remote1=B|https://b.example/old.xml", "https://b.example/new.xml",
       "remote1=B|https://b.example/new.xml|1|2"},
      {"remote1=B|https://b.example/i.xml", "https://b.example/i.xml", ""},
      {"REMOTE1=B|https://b.example/i.xml|1|2", "https://b.example/i.xml", ""},
  };
  for (const Case& c : cases) {
    // remote0 is a neighbour that must not be touched, and size=2 must stay, as updating a remote
    // in place adds none.
    const std::string before = "[remotes]\nremote0=A|https://a.example/i.xml|1|2\n" + c.line + "\nsize=2\n";
    // An empty `written` also means that the edit has to report no change, so the flag is derived
    // from it.
    const std::string after = edit(before, "B", c.url, !c.written.empty());
    const std::string expected =
        c.written.empty() ? before : "[remotes]\nremote0=A|https://a.example/i.xml|1|2\n" + c.written + "\nsize=2\n";
    EXPECT_EQ(after, expected) << c.line;
  }
}

TEST_F(ReapackIni, OnlyRemotesBelowTheSizeCount) {
  struct Case {
    std::string before;
    std::string after;
  };
  // The size written is one more than the number given to the new remote: number 1 gives size=2,
  // and number 2, taken because remote1 is in use, gives size=3. Where no size line exists, one is
  // added behind the new remote. With size=many or size=+1 the existing remote0 still occupies its
  // number, so B becomes remote1 and does not overwrite A.
  const Case cases[] = {
      // A line named like the new remote but numbered beyond the size is left alone.
      {"[remotes]\nremote0=A|https://a/i.xml|1|2\nremote5=B|https://old/i.xml|1|2\nsize=1\n",
       "[remotes]\nremote0=A|https://a/i.xml|1|2\nremote5=B|https://old/i.xml|1|2\n"
       "remote1=B|https://b/i.xml|1|2\nsize=2\n"},
      // A line numbered at or beyond the size may be a user's own: it stays,
      // and the new remote takes the first number no line uses.
      {"[remotes]\nremote0=A|https://a/i.xml|1|2\nremote1=Stale|https://old/i.xml|0|1\nsize=1\n",
       "[remotes]\nremote0=A|https://a/i.xml|1|2\nremote1=Stale|https://old/i.xml|0|1\n"
       "remote2=B|https://b/i.xml|1|2\nsize=3\n"},
      {"[remotes]\nremote0=Mine|https://mine/i.xml|1|2\n",
       "[remotes]\nremote0=Mine|https://mine/i.xml|1|2\nremote1=B|https://b/i.xml|1|2\nsize=2\n"},
      // A size that is no number counts as 0.
      {"[remotes]\nremote0=A|https://a/i.xml|1|2\nsize=many\n",
       "[remotes]\nremote0=A|https://a/i.xml|1|2\nremote1=B|https://b/i.xml|1|2\nsize=2\n"},
      {"[remotes]\nremote0=A|https://a/i.xml|1|2\nsize=+1\n",
       "[remotes]\nremote0=A|https://a/i.xml|1|2\nremote1=B|https://b/i.xml|1|2\nsize=2\n"},
      // Names are compared byte for byte.
      {"[remotes]\nremote0=b|https://b/i.xml|1|2\nsize=1\n",
       "[remotes]\nremote0=b|https://b/i.xml|1|2\nremote1=B|https://b/i.xml|1|2\nsize=2\n"},
  };
  // The starting text is printed on a failure, since the table has no names to tell its cases
  // apart.
  for (const Case& c : cases) EXPECT_EQ(edit(c.before, "B", "https://b/i.xml"), c.after) << c.before;
}

TEST_F(ReapackIni, NewLinesStayInsideTheirSection) {
  struct Case {
    std::string before;
    std::string after;
  };
  // The header is found despite inner blanks and a capital letter, and keeps its spelling. Without
  // any remote line, the new one goes above an existing size line, or behind the section's comment
  // when there is no size either. In the fourth case the size stands first: it is updated where it
  // is, while the new remote follows remote0 and stays above the blank line. A file without the
  // section gets it at the end.
  const Case cases[] = {
      {"[general]\nversion=4\n[ Remotes ]\nremote0=A|https://a/i.xml|1|2\n[browser]\nstate=\n",
       "[general]\nversion=4\n[ Remotes ]\nremote0=A|https://a/i.xml|1|2\n"
       "size=1\n[browser]\nstate=\n"},
      {"[remotes]\n; nothing yet\n[browser]\nstate=\n",
       "[remotes]\n; nothing yet\nremote0=B|https://b/i.xml|1|2\nsize=1\n[browser]\nstate=\n"},
      {"[remotes]\nsize=0\n# note\n[browser]\n",
       "[remotes]\nremote0=B|https://b/i.xml|1|2\nsize=1\n# note\n[browser]\n"},
      {"[remotes]\nsize=1\nremote0=A|https://a/i.xml|1|2\n\n[browser]\n",
       "[remotes]\nsize=2\nremote0=A|https://a/i.xml|1|2\nremote1=B|https://b/i.xml|1|2\n\n[browser]\n"},
      {"[general]\nversion=4\n",
       "[general]\nversion=4\n[remotes]\nremote0=B|https://b/i.xml|1|2\nsize=1\n"},
  };
  // The first case names the same remote A, so it only gains its size line.
  EXPECT_EQ(edit(cases[0].before, "A", "https://a/i.xml"), cases[0].after);
  // Starts at 1 because case 0 was run above with another name and URL.
  for (std::size_t i = 1; i < std::size(cases); ++i) {
    EXPECT_EQ(edit(cases[i].before, "B", "https://b/i.xml"), cases[i].after) << cases[i].before;
  }
}

TEST_F(ReapackIni, KeepsTheFilesLineEnds) {
  struct Case {
    std::string before;
    std::string after;
  };
  // A missing line end at the end of the file stays missing. The third text mixes both kinds of
  // line end and comes out with \r\n throughout. In the fourth, the extra \r before the line end
  // is dropped from the header. The empty text counts as one empty line, so the result starts with
  // a blank line; unlike a missing file, an empty one does not get the default sections.
  const Case cases[] = {
      {"[remotes]\nsize=0\n", "[remotes]\nremote0=B|https://b/i.xml|1|2\nsize=1\n"},
      {"[remotes]\nsize=0", "[remotes]\nremote0=B|https://b/i.xml|1|2\nsize=1"},
      {"[general]\r\nversion=4\n[remotes]\nsize=0\n",
       "[general]\r\nversion=4\r\n[remotes]\r\nremote0=B|https://b/i.xml|1|2\r\nsize=1\r\n"},
      {"[remotes]\r\r\nsize=0\r\n", "[remotes]\r\nremote0=B|https://b/i.xml|1|2\r\nsize=1\r\n"},
      {"", "\r\n[remotes]\r\nremote0=B|https://b/i.xml|1|2\r\nsize=1\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(edit(c.before, "B", "https://b/i.xml"), c.after) << c.before;
}

// Ends before remote5, because the two checks below expect different URLs in that line. Each adds
// the remaining remotes and the size itself.
constexpr std::string_view kDefaultHead =
    "[general]\r\nversion=4\r\n"
    "[install]\r\nautoinstall=0\r\nprerelease=0\r\npromptobsolete=1\r\n"
    "[network]\r\nproxy=\r\nverifypeer=1\r\nstalethreshold=604800\r\n"
    "[browser]\r\nsynonyms=1\r\nstate=\r\n"
    "[about]\r\nstate=\r\n"
    "[manager]\r\nstate=\r\n"
    "[remotes]\r\n"
    "remote0=ReaPack|https://reapack.com/index.xml|1|2\r\n"
    "remote1=ReaTeam Scripts|https://github.com/ReaTeam/ReaScripts/raw/master/index.xml|1|2\r\n"
    "remote2=ReaTeam JSFX|https://github.com/ReaTeam/JSFX/raw/master/index.xml|1|2\r\n"
    "remote3=ReaTeam Themes|https://github.com/ReaTeam/Themes/raw/master/index.xml|1|2\r\n"
    "remote4=ReaTeam LangPacks|https://github.com/ReaTeam/LangPacks/raw/master/index.xml|1|2\r\n";

TEST_F(ReapackIni, AMissingFileStartsWithReaPacksDefaults) {
  // Neither of the two folder levels exists yet, so the edit has to make both before it can write
  // the file.
  const fs::path resource = dir / "new" / "resource";
  auto created = edit_reapack_ini(resource / "reapack.ini", "Mine", "https://mine.example/index.xml");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(*created);
  // The defaults take the numbers 0 to 7, so the added remote becomes remote8 and the size 9.
  EXPECT_EQ(read_file(resource / "reapack.ini"),
            std::string(kDefaultHead) +
                "remote5=ReaTeam Extensions|https://github.com/ReaTeam/Extensions/raw/master/index.xml|1|2\r\n"
                "remote6=MPL Scripts|https://github.com/MichaelPilyavskiy/ReaScripts/raw/master/index.xml|1|2\r\n"
                "remote7=X-Raym Scripts|https://github.com/X-Raym/REAPER-ReaScripts/raw/master/index.xml|1|2\r\n"
                "remote8=Mine|https://mine.example/index.xml|1|2\r\n"
                "size=9\r\n");

  // A second folder, so that this edit starts from a missing file again. The name equals that of a
  // default remote: its URL is replaced in remote5, no ninth remote appears, and the size stays 8.
  const fs::path other = dir / "other";
  ASSERT_TRUE(edit_reapack_ini(other / "reapack.ini", "ReaTeam Extensions",
                               "https://raw.githubusercontent.com/ReaTeam/Extensions/master/index.xml"));
  EXPECT_EQ(read_file(other / "reapack.ini"),
            std::string(kDefaultHead) +
                "remote5=ReaTeam Extensions|https://raw.githubusercontent.com/ReaTeam/Extensions/master/index.xml|1|2\r\n"
                "remote6=MPL Scripts|https://github.com/MichaelPilyavskiy/ReaScripts/raw/master/index.xml|1|2\r\n"
                "remote7=X-Raym Scripts|https://github.com/X-Raym/REAPER-ReaScripts/raw/master/index.xml|1|2\r\n"
                "size=8\r\n");
}

TEST_F(ReapackIni, RefusedNamesAndUrlsLeaveTheFileAlone) {
  const std::string before(kThree);
  write_file(ini(), before);
  // Covers device names in either letter case, dots and blanks at the ends, characters that
  // Windows forbids in file names, control characters including DEL and the two-byte U+0085, and a
  // byte that is not UTF-8. The | would also split the name into two fields of the remote line.
  for (std::string_view name :
       {"", "CLOCK$", "clock$", "com1", "COM0", "LPT9", "con", "NUL", "name.", ".name", " name",
        "name\t", "a:b", "a/b", "a\\b", "a\"b", "a*b", "a?b", "a<b", "a>b", "a|b", "a\x01z",
        "a\x7fz", "a\xc2\x85z", "\xff"}) {
    // The URL is one that passes, so the refusal can come from the name alone.
    auto refused = edit_reapack_ini(dir / "reapack.ini", name, "https://a.example/i.xml");
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().kind(), ErrorKind::Registry);
    EXPECT_EQ(refused.error().message(), "registry: invalid repository name '" + std::string(name) + "'");
  }
  // Near misses of the rules above: COM10 and LPT are no device names, and dots, blanks and $ are
  // fine inside a name. The first literal is split in two because the letters b and e are hex
  // digits and would otherwise be read as part of the \x9c escape.
  for (std::string_view name : {"My Repo", "\xc3\x9c" "ber Scripts", "COM10", "LPT", "a$b", "v1.0 (beta)"}) {
    EXPECT_TRUE(check_remote_name(name)) << name;
  }
  // Besides blanks, non-ASCII bytes and forbidden signs, the list has escapes that are cut short,
  // hold a non-hex digit, or use an upper-case one. %2F is refused here, while %2f passes in the
  // list below.
  for (std::string_view url :
       {"", "https://a b/i.xml", "https://a.example/a|b", "https://a.example\\i.xml",
        "https://caf\xc3\xa9.example/", "https://a.example/%2F", "https://a.example/%2",
        "https://a.example/%", "https://a.example/%g0", "https://a.example/<i>",
        "https://a.example/{x}", "https://a.example/^", "https://a.example/`", "https://a.example/\"",
        "https://a.example/\t"}) {
    // Now the name is one that passes, so the URL is what gets refused. Unlike the message for
    // names, this one does not quote the input.
    auto refused = edit_reapack_ini(dir / "reapack.ini", "Fine", url);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error().kind(), ErrorKind::Registry);
    EXPECT_EQ(refused.error().message(), "registry: invalid url");
  }
  for (std::string_view url : {"https://a.example/%2f", "https://a.example/a-b_c.~!$&'()*+,;=:@[]?x#y"}) {
    EXPECT_TRUE(check_remote_url(url)) << url;
  }
  // The file was written once before both loops, so a single comparison here covers the refused
  // edits of names and URLs alike.
  EXPECT_EQ(read_file(ini()), before);
}

TEST_F(ReapackIni, UnreadableOrForeignFilesAreNotReplaced) {
  // The byte \xe9 opens a three-byte UTF-8 sequence, but a | follows it, so the text cannot be
  // decoded. Writing it back as UTF-8 would change the name, hence the refusal.
  const std::string latin1 = "[remotes]\nremote0=Caf\xe9|https://a/i.xml|1|2\nsize=1\n";
  write_file(ini(), latin1);
  auto refused = edit_reapack_ini(dir / "reapack.ini", "B", "https://b/i.xml");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "registry: reapack.ini is not valid UTF-8");
  EXPECT_EQ(read_file(ini()), latin1);

  // A folder where the file should be cannot be replaced; it stays a folder.
  TempDir other;
  // The inner folder keeps the outer one from being empty, so it cannot be removed like an empty
  // folder either.
  fs::create_directories(other / "reapack.ini" / "inside");
  auto blocked = edit_reapack_ini(other / "reapack.ini", "B", "https://b/i.xml");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), ErrorKind::Io);
  // Just the start is compared, as the text after the path comes from the system.
  EXPECT_TRUE(blocked.error().message().starts_with("io " + (other / "reapack.ini").string() + ": "))
      << blocked.error().message();
  EXPECT_TRUE(fs::is_directory(other / "reapack.ini" / "inside"));

  // A file whose reading fails: the process's own memory at address 0.
  TempDir third;
  // Opening this link works and the read is what fails. The error must come through and not be
  // taken for a missing file, which would be filled with the defaults. The path exists on Linux
  // alone.
  fs::create_symlink("/proc/self/mem", third / "reapack.ini");
  auto unreadable = edit_reapack_ini(third / "reapack.ini", "B", "https://b/i.xml");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(),
            "io " + (third / "reapack.ini").string() + ": Input/output error (os error 5)");

  // A resource folder that cannot be made, below a file.
  write_file(third / "plain-file", "x");
  auto no_folder = edit_reapack_ini(third / "plain-file" / "resource" / "reapack.ini", "B", "https://b/i.xml");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind(), ErrorKind::Io);
  // The path in the message is that of the folder that could not be made, not of the ini file
  // inside it.
  EXPECT_TRUE(no_folder.error().message().starts_with(
      "io " + (third / "plain-file" / "resource").string() + ": "))
      << no_folder.error().message();
}

TEST(ReapackIniLines, SplitAndJoinKeepLineEnds) {
  // No text here mixes \n with \r\n, because the split keeps one kind of line end for the whole
  // text and a mix could not come back unchanged.
  for (std::string_view text : {"a\nb\n", "a\nb", "a\r\nb\r\n", "a\r\nb", "\n", "\r\n", "a\n\nb\n"}) {
    EXPECT_EQ(join_ini_lines(split_ini_lines(text)), text) << text;
  }
  // Empty text is split into one empty line with a \r\n end, so joining does not give back the
  // empty text. That is why it is checked here and not in the loop above.
  const IniLines empty = split_ini_lines("");
  EXPECT_TRUE(empty.crlf);
  EXPECT_TRUE(empty.final_line_end);
  EXPECT_EQ(empty.lines, std::vector<std::string>{""});
}

// Real files: an edit that changes nothing leaves every byte; an addition
// changes exactly two lines.
TEST(ReapackIniRealData, EditsKeepEveryOtherByte) {
  // Declares `realdata`, the folder walked below.
  ORVN_REQUIRE_REALDATA(realdata);
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(realdata)) {
    if (entry.path().filename() != "reapack.ini") continue;
    ++files;
    const std::string original = read_file(entry.path());
    EXPECT_EQ(join_ini_lines(split_ini_lines(original)), original) << entry.path();

    TempDir dir;
    // The edits run on a copy, so the real files stay as they are for later runs.
    fs::copy_file(entry.path(), dir / "reapack.ini");
    // Expects the file to list this remote with the same URL already, so there is nothing to
    // write.
    auto same = edit_reapack_ini(dir / "reapack.ini", "ReaTeam Extensions",
                                 "https://github.com/ReaTeam/Extensions/raw/master/index.xml");
    ASSERT_TRUE(same) << same.error().message();
    EXPECT_FALSE(*same);
    EXPECT_EQ(read_file(dir / "reapack.ini"), original) << entry.path();

    auto added = edit_reapack_ini(dir / "reapack.ini", "Mine", "https://mine.example/index.xml");
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_TRUE(*added);
    // The expected text is built from the original bytes, not by the code under test.
    std::string expected = original;
    // The search needs a file with eight remotes and \n line ends; the \n in the pattern also
    // keeps size=80 from matching.
    const std::size_t size_at = expected.find("size=8\n");
    ASSERT_NE(size_at, std::string::npos) << entry.path();
    // The 7 is the length of "size=8\n". The new remote's line takes its place, followed by the
    // raised size.
    expected.replace(size_at, 7, "remote8=Mine|https://mine.example/index.xml|1|2\nsize=9\n");
    EXPECT_EQ(read_file(dir / "reapack.ini"), expected) << entry.path();
  }
  // Without this count the test would also pass when the folder holds no such file and the loop
  // checks nothing.
  EXPECT_GE(files, 2);
}

}  // namespace
}  // namespace orvn
