// The planner: context and shared functions, component steps, requirements,
// and the host that answers for a real installation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/json.hpp"
#include "manager/digest.hpp"
#include "manager/paths.hpp"
#include "plan/plan.hpp"
#include "planner/component_steps.hpp"
#include "planner/context.hpp"
#include "planner/install_host.hpp"
#include "planner/requirements.hpp"
#include "sources/reapack_entries.hpp"
#include "sources/reapack_index.hpp"
#include "support/catalog_fixtures.hpp"
#include "support/planner_fixtures.hpp"
#include "support/real_catalog.hpp"
#include "support/sqlite_cli.hpp"
#include "support/testutil.hpp"

namespace orvn {
namespace {

using test::TempDir;
using namespace planner_test;

// Compares with tests/data/planner/<name>; ORVN_UPDATE_GOLDEN=1 writes it instead.
void expect_golden(const std::string& name, const std::vector<Step>& steps) {
  // ORVN_TEST_DATA_DIR is used as a string literal, so the build has to define it. Golden files
  // are found there whatever directory the test is run from.
  const std::filesystem::path path = std::filesystem::path(ORVN_TEST_DATA_DIR) / "planner" / name;
  const std::string text = json::to_pretty(steps);
  // The variable only has to exist: an empty value or "0" switches to writing as well. In that
  // mode the function returns before comparing, so a golden test can't fail here, and the
  // rewritten files have to be read in the diff.
  if (std::getenv("ORVN_UPDATE_GOLDEN")) {
    test::write_file(path, text);
    return;
  }
  // The comparison is on the exact text, so a change in key order, indentation or the final
  // newline fails it just as a changed step does.
  EXPECT_EQ(test::read_file(path), text) << name;
}

// --- shared functions -------------------------------------------------------

TEST(PlannerShared, PathKeyAndUnclaimedPaths) {
  // The key is trimmed, has its backslashes turned into slashes and is lower-cased, so two
  // spellings of one path meet in the same set entry. Sets passed as claimed must hold keys in
  // this form.
  EXPECT_EQ(path_key("  Scripts\\Tools\\X.lua "), "scripts/tools/x.lua");
  const std::unordered_set<std::string> claimed{"scripts/a.lua"};
  const std::vector<std::string> paths{"Scripts\\A.lua", " Scripts/B.lua", "scripts/b.LUA", "  ",
                                       "Effects/c"};
  // The first path has the key "scripts/a.lua" and is claimed. " Scripts/B.lua" is kept, trimmed
  // but with its own capitals; "scripts/b.LUA" then has the same key and is dropped as a repeat.
  // The blank path gives nothing. Matching goes by key, while the output keeps the first spelling
  // seen.
  EXPECT_EQ(paths_not_claimed(paths, claimed),
            (std::vector<std::string>{"Scripts/B.lua", "Effects/c"}));
}

TEST(PlannerShared, IdLists) {
  const std::vector<std::string> ids{"a", "b", "a", "c", "b"};
  // Repeats are dropped and the order of first appearance is kept, so the result isn't sorted. The
  // input a, b, a, c, b happens to look the same either way; callers that care about plan order
  // rely on the first reading.
  EXPECT_EQ(collect_id_set(ids), (std::vector<std::string>{"a", "b", "c"}));
  std::vector<std::string> list{"a"};
  push_unique_id(list, "a");
  push_unique_id(list, "b");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  // Blank text becomes nullopt rather than an empty string, so a caller needs one test for both
  // "absent" and "only whitespace".
  EXPECT_EQ(trimmed_text(std::string(" \t")), std::nullopt);
  EXPECT_EQ(trimmed_text(std::string(" x ")), "x");
}

TEST(PlannerShared, ReapackPackageName) {
  // Each case is an entry id, the entry's category and the package name expected for the index
  // "Idx".
  struct Case {
    std::string id;
    std::optional<std::string> category;
    std::string expected;
  };
  const Case cases[] = {
      {"ext:reaper_imgui.ext", std::nullopt, "reaper_imgui.ext"},
      {"pkg:Idx/A/B/Deep/pkg.lua", "A/B", "Deep/pkg.lua"},
      {"pkg:Idx/Cat/pkg.lua", std::nullopt, "pkg.lua"},
      {"plain", std::nullopt, "plain"},
      {"pkg:Idx/Cat/", "Cat", "the name"},
  };
  // The id loses its "ext:" prefix, or "pkg:", the index and the category. With category "A/B",
  // "pkg:Idx/A/B/Deep/pkg.lua" leaves "Deep/pkg.lua", so a package name may itself hold a slash.
  // An id without a prefix is returned whole, and when nothing is left after the category the
  // entry's display name stands in.
  for (const Case& c : cases) {
    CatalogEntry e{.id = c.id, .name = "the name", .category = c.category};
    EXPECT_EQ(reapack_package_name(e, "Idx"), c.expected) << c.id;
  }
}

TEST(PlannerShared, ScriptKeyRemovalCoversEverySectionButThe32064) {
  Plan plan;
  plan_script_key_removal(plan, "scripts/x.lua");
  // Steps are appended to the plan passed in. This check therefore also shows that the sections
  // gathered below come from the second path alone.
  EXPECT_TRUE(plan.steps.empty());
  plan_script_key_removal(plan, "Scripts/Tools/x.lua");
  std::vector<std::uint32_t> sections;
  for (const Step& s : plan.steps) {
    const auto& removal = std::get<step::KbScriptRemove>(s);
    // Key-map steps name a script relative to the Scripts folder, so "Scripts/Tools/x.lua" is
    // removed as "Tools/x.lua".
    EXPECT_EQ(removal.script, "Tools/x.lua");
    sections.push_back(removal.section_id);
  }
  // The order of the sections is pinned too, since plans are compared as ordered lists of steps.
  EXPECT_EQ(sections, (std::vector<std::uint32_t>{0, 32060, 32061, 32062, 32063, 32065}));
}

TEST(PlannerShared, InstalledVersionEquals) {
  Planning p;
  p.rows = {row("a", EntryStatus::up_to_date, "1.0"), row("b", EntryStatus::unknown, "?"),
            row("c", EntryStatus::not_installed)};
  const PlanContext ctx = p.context();
  const PlannerState state(ctx, Action::repair);
  // Versions are compared by value and not as text: an installed "1.0" equals "1.0.0" but not
  // "1.0beta". A row with unknown status, a row that isn't installed and an id without a row give
  // false instead of an error.
  EXPECT_TRUE(installed_version_equals(state, "a", parse_version("1.0.0")));
  EXPECT_FALSE(installed_version_equals(state, "a", parse_version("1.0beta")));
  EXPECT_FALSE(installed_version_equals(state, "b", parse_version("1.0")));
  EXPECT_FALSE(installed_version_equals(state, "c", parse_version("1.0")));
  EXPECT_FALSE(installed_version_equals(state, "zz", parse_version("1.0")));
}

// --- stage names, sections, command ids --------------------------------------

TEST(StageName, HashPrefixAndExtension) {
  // Expected bases from `printf %s URL | sha256sum | cut -c1-16`.
  const std::pair<std::string, std::string> cases[] = {
      {"https://x.test/a/B.TAR.GZ?x=1", "83cc8c9d1dea2fd0.tar.gz"},
      {"https://x.test/a/pkg.tar", "4c6b19b9d470fd56.tar"},
      {"https://x.test/a/r.tar.xz", "be3aba019b4276dc.tar.xz"},
      {"https://x.test/a/f.abcdefgh", "c4ba44de60a5a7e6.abcdefgh"},
      {"https://x.test/a/f.abcdefghi", "761b7ec9959cbaad"},
      {"https://x.test/a/f.ab-c", "70923a2e6520d33a"},
      {"https://x.test/a/dir/", "b8dde5d23f84a55a"},
      {"https://x.test/a/.hidden", "dcc4c2f063ee8fb1"},
      {"https://x.test/a/f.Lua#frag", "abe0dd54e0dab637.lua"},
      {"https://x.test/a\\w.dll", "eba9b30e62a5a76f.dll"},
  };
  // The base is the first 16 hex digits of the hash of the whole URL, query and fragment included,
  // while the extension is read without them. It is lower-cased, a .tar.gz or .tar.xz pair stays
  // together, and eight letters pass where nine don't. A hyphen in the extension, a leading dot or
  // a trailing slash leaves the bare hash.
  for (const auto& [url, expected] : cases) {
    // A fresh StageNames for each URL keeps the cases independent, so no name can pick up a clash
    // suffix from an earlier one.
    StageNames names;
    EXPECT_EQ(stage_name(names, url), expected) << url;
  }
}

TEST(StageName, SameUrlSameNameAndAClashCounts) {
  StageNames names;
  const std::string url = "https://x.test/a/pkg.tar";
  // The name is marked as used without belonging to a URL, which imitates a hash clash between two
  // different downloads.
  names.used.insert("4c6b19b9d470fd56.tar");
  EXPECT_EQ(stage_name(names, url), "4c6b19b9d470fd56-2.tar");
  // Asking again for the same URL returns the name already given instead of moving on to "-3".
  // Steps that mention one URL twice therefore agree on the staged file.
  EXPECT_EQ(stage_name(names, url), "4c6b19b9d470fd56-2.tar");
  // The two names are the one inserted by hand and the "-2" name; the repeated call added nothing.
  EXPECT_EQ(names.used.size(), 2u);
}

TEST(SectionBits, Words) {
  // Words are OR-ed into one mask without regard to case: Main is 1 and MIDI_Editor 2, which makes
  // 3. "true" and "1" both count as the main section, so "1" with the event list editor gives 1 +
  // 8 = 9. The next three sections add up to 4 + 16 + 32 = 52. Words aren't trimmed, so " main"
  // matches nothing, and unknown words add no bit.
  const std::pair<std::vector<std::string>, std::uint32_t> cases[] = {
      {{}, 0},
      {{"Main", "MIDI_Editor"}, 3},
      {{"true"}, 1},
      {{"1", "midi_eventlisteditor"}, 9},
      {{"midi_inlineeditor", "mediaexplorer", "crossfade_editor"}, 52},
      {{" main", "nope"}, 0},
  };
  for (const auto& [words, bits] : cases) EXPECT_EQ(section_bits(words), bits);
}

// The path is upper-cased with full Unicode rules before hashing, so "ß" becomes the two letters
// "SS"; a letter-by-letter conversion would give another id. Section 0 has the plain "RS" prefix,
// while other sections put their number in hex before the hash: 32065 is 7d41 and 32060 is 7d3c.
TEST(ScriptCommandId, FullUpperCaseThenSha1) {
  // sha1sum of "TOOLS/STRASSE É.LUA" and of "CHK/TOOLS/CHK_A.LUA".
  EXPECT_EQ(script_command_id(0, "Tools/straße é.lua"),
            "RSe28b175b070423209343502a0810473619d78e56");
  EXPECT_EQ(script_command_id(32065, "Tools/straße é.lua"),
            "RS7d41_e28b175b070423209343502a0810473619d78e56");
  EXPECT_EQ(script_command_id(32060, "Chk/Tools/chk_a.lua"),
            "RS7d3c_230f8561fae16d659e288ac43f768dfd9bed7de7");
}

// The quoted or bare words of a key-map line.
std::vector<std::string> kb_words(const std::string& line) {
  // A word runs to the next space or, if it opens with a quote, to the next quote, so a quoted
  // name may hold spaces and may be empty. For example, SCR 4 0 RSab "My x" a.lua gives six words,
  // with My x as the fifth. Escaped quotes aren't recognised.
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    const bool quoted = line[i] == '"';
    const std::size_t start = quoted ? i + 1 : i;
    const std::size_t end = line.find(quoted ? '"' : ' ', start);
    // Without a closing quote or a further space, the word takes the rest of the line.
    words.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    // The step past the delimiter has to leave out npos: npos + 1 wraps to 0, and the loop would
    // start the line again without end.
    i = end == std::string::npos ? line.size() : end + 1;
  }
  return words;
}

TEST(ScriptCommandId, ReproducesTheRealKeyMap) {
  ORVN_REQUIRE_REALDATA(realdata);
  std::istringstream lines(test::read_file(realdata / "portable-win64/reaper-kb.ini"));
  std::size_t scripts = 0, relative = 0, reproduced = 0;
  for (std::string line; std::getline(lines, line);) {
    // getline strips only the newline. A carriage return left by Windows line endings would join a
    // bare path or, after a quoted one, become a word of its own and be taken for the path.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with("SCR ")) continue;
    ++scripts;
    const auto words = kb_words(line);
    // The code below reads the section from word 2, the command id from word 3 and the path from
    // the last word, so a shorter line has to stop the test here.
    ASSERT_GE(words.size(), 6u) << line;
    const std::string& path = words.back();
    if (path.starts_with("\\\\?\\")) continue;
    ++relative;
    // The key map writes the section in decimal, while the command id carries it in hex.
    const auto section = static_cast<std::uint32_t>(std::stoul(words[2]));
    // A mismatch is reported without ending the loop, so one run lists every line that wasn't
    // reproduced.
    if (script_command_id(section, path) == words[3]) ++reproduced;
    else ADD_FAILURE() << line;
  }
  // The exact counts guard against a parser that quietly skips lines: 3297 script lines less 3293
  // relative ones leaves the 4 absolute paths. They belong to this copy of the key map and change
  // with it.
  EXPECT_EQ(scripts, 3297u);
  EXPECT_EQ(relative, 3293u);
  EXPECT_EQ(reproduced, relative);
  std::cout << "key-map script lines reproduced: " << reproduced << " of " << scripts << " ("
            << scripts - relative << " hold absolute paths)\n";
}

// --- component steps --------------------------------------------------------

CatalogEntry chk_a() {
  return script("chk_a.lua", {file("https://repo.test/chk_a.lua", "Scripts/Chk/Tools/chk_a.lua",
                                   {"Main", "MIDI_Editor"}, kHashA)});
}

TEST(ComponentSteps, GoldenScript) {
  Planning p;
  p.add(chk_a());
  auto plan = p.components(Action::install, {"pkg:Chk/Tools/chk_a.lua"});
  ASSERT_TRUE(plan) << plan.error().message();
  // The golden file pins the whole plan. The checks after it still hold when golden files are
  // being rewritten, because expect_golden compares nothing then.
  expect_golden("script_chk_a.json", plan->steps);
  EXPECT_TRUE(plan->warnings.empty());
  const auto& download = std::get<step::Download>(plan->steps[0]);
  EXPECT_EQ(download.stage, "1d7e01ebb00c97e4.lua");
  // Steps 0 and 1 fetch and place the file, so step 2 is the first key-map action, the one for the
  // main section. Its id has no section part; the hash is the one the command id test expects for
  // the same path in section 32060.
  EXPECT_EQ(std::get<step::KbScriptAdd>(plan->steps[2]).command_id,
            "RS230f8561fae16d659e288ac43f768dfd9bed7de7");
}

// A read failure is passed on as the error of the result, so a caller can't tell it from a parse
// failure except by the error itself.
Result<ParsedIndex> read_index(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  return parse_reapack_index(*bytes);
}

TEST(ComponentSteps, GoldenReaImGuiForLinux) {
  ORVN_REQUIRE_REALDATA(realdata);
  auto index = read_index(realdata / "Extensions/index.xml");
  ASSERT_TRUE(index);
  Planning p;
  for (CatalogEntry& e : index_to_catalog_entries(*index, test::kExtensionsUrl,
                                                  Platform::LinuxX86_64, false, {})) {
    // Entries are moved out of the temporary list that the loop walks over, which lives until the
    // loop ends.
    p.catalog.entries.push_back(std::move(e));
  }
  // These entries were pushed into the catalog directly instead of through p.add, so index_entries
  // has to be called once the last one is in and before planning starts.
  p.catalog.index_entries();
  auto plan = p.components(Action::install, {"ext:reaper_imgui.ext"});
  ASSERT_TRUE(plan) << plan.error().message();
  expect_golden("reaimgui_linux_x86_64.json", plan->steps);
  // The counts state the parts of the plan that matter on this platform: six files to fetch, and
  // one script action, in the main section. A missing platform filter would raise the number of
  // downloads.
  std::size_t downloads = 0, script_actions = 0;
  for (const Step& s : plan->steps) {
    if (const auto* d = std::get_if<step::Download>(&s)) {
      ++downloads;
      EXPECT_TRUE(d->url.starts_with("https://codeberg.org/")) << d->url;
    }
    if (const auto* add = std::get_if<step::KbScriptAdd>(&s)) {
      ++script_actions;
      EXPECT_EQ(add->section_id, 0u);
    }
  }
  EXPECT_EQ(downloads, 6u);
  EXPECT_EQ(script_actions, 1u);
}

// A theme package with two files, the zipped theme first and the plain one second. The order
// matters to the tests below, which read steps by position.
CatalogEntry maker_theme() {
  CatalogEntry e = entry("pkg:Pellwick ReaScripts/Themes/PW_Dusk.theme",
                         {file("https://repo.test/PW_Dusk.ReaperThemeZip",
                               "ColorThemes/PW_Dusk.ReaperThemeZip", {}, kHashA),
                          file("https://repo.test/PW_Dusk.ReaperTheme",
                               "ColorThemes/PW_Dusk.ReaperTheme", {}, kHashB)},
                         "2.1", "Pellwick ReaScripts", "Themes");
  e.name = "PW Dusk";
  e.kind = ComponentKind::Theme;
  e.pellwick = true;
  e.reapack_type = 0;
  // The origin gives the planner the address and name for the reapack_remote step, so entries that
  // share it also share a remote.
  e.origin = ReapackIndexOrigin{test::kMakerUrl, "Pellwick ReaScripts"};
  return e;
}

TEST(ComponentSteps, GoldenMakerThemeChosenAsTheme) {
  Planning p;
  p.maker_index = "Pellwick ReaScripts";
  p.add(maker_theme());
  const std::string id = "pkg:Pellwick ReaScripts/Themes/PW_Dusk.theme";
  // The third argument lists the ids chosen as the current theme; without it the same package is
  // installed but not selected.
  auto plan = p.components(Action::install, {id}, {id});
  ASSERT_TRUE(plan) << plan.error().message();
  expect_golden("maker_theme.json", plan->steps);
  EXPECT_EQ(ops(*plan), (std::vector<std::string>{"download", "place_file", "download",
                                                  "place_file", "ini_set", "reapack_remote",
                                                  "registry_upsert", "state_record"}));
  // Steps 0 to 3 fetch and place the two files, so the setting is written after both are in place.
  // It holds the full path under the resource folder and names the plain theme, not the zip.
  EXPECT_EQ(std::get<step::IniSet>(plan->steps[4]).value, "/res/ColorThemes/PW_Dusk.ReaperTheme");
  // Not chosen as the theme: installed, never made current.
  auto plain = p.components(Action::install, {id});
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::ranges::count(ops(*plain), "ini_set"), 0);
}

TEST(ComponentSteps, ForeignOwnership) {
  // Here owner is the name shown in the component row, while host_knows_owner says whether the
  // host can still give a registry key for it. The two vary separately because the warning and the
  // removal step draw on different sources.
  struct Case {
    const char* name;
    std::optional<std::string> owner;
    bool replace;
    bool host_knows_owner;
    bool writable;
    std::vector<std::string> ops;
    std::vector<std::string> warnings;
  };
  // The takeover warning takes the owner's name from the row, so it reads the same when the
  // registry no longer has the owner.
  const std::string takeover = "chk_a.lua replaces files owned by ";
  const Case cases[] = {
      {"left alone", "Other / pkg", false, true, true, {},
       {"chk_a.lua is owned by Other / pkg; nothing was changed."}},
      {"left alone, owner unnamed", std::nullopt, false, true, true, {},
       {"chk_a.lua is owned by another ReaPack package; nothing was changed."}},
      {"taken over", "Other / pkg", true, true, true,
       {"registry_remove", "download", "place_file", "kb_script_add", "kb_script_add",
        "registry_upsert", "state_record"},
       {takeover + "Other / pkg."}},
      {"owner gone from the registry", "Other / pkg", true, false, true, {},
       {takeover + "Other / pkg."}},
      {"read-only registry", "Other / pkg", true, true, false,
       {"download", "place_file", "kb_script_add", "kb_script_add", "state_record"},
       {takeover + "Other / pkg.", "ReaPack registry is not writable; registration was skipped."}},
  };
  for (const Case& c : cases) {
    Planning p;
    p.add(chk_a());
    const std::string id = "pkg:Chk/Tools/chk_a.lua";
    p.rows = {row(id, EntryStatus::foreign, std::nullopt, c.owner)};
    if (c.replace) p.replace_foreign = {id};
    // This key is what becomes the registry_remove step. Without it a takeover still installs and
    // registers the package, but has no old record to remove.
    if (c.host_knows_owner) p.host.owners[id] = RegistryKey{"Other", "Cat", "pkg"};
    p.writable = c.writable;
    // Refusing a foreign package isn't an error: the plan succeeds with no steps and one warning.
    // With a read-only registry both registry steps drop out, while the files, key-map actions and
    // state record stay.
    auto plan = p.components(Action::install, {id});
    ASSERT_TRUE(plan) << c.name;
    EXPECT_EQ(ops(*plan), c.ops) << c.name;
    EXPECT_EQ(messages(plan->warnings), c.warnings) << c.name;
    // The old owner's record goes first, before anything is fetched or registered. The guard is
    // needed because the other cases have no such step, and two of them have no steps at all to
    // index.
    if (c.replace && c.host_knows_owner && c.writable) {
      EXPECT_EQ(std::get<step::RegistryRemove>(plan->steps[0]),
                (step::RegistryRemove{"Other", "Cat", "pkg"}));
    }
  }
}

TEST(ComponentSteps, UpdateDropsActionsTheNewReleaseLacks) {
  Planning p;
  const std::string id = "pkg:Chk/Tools/chk_a.lua";
  // The new release lists the main section alone, which is mask 1.
  p.add(script("chk_a.lua", {file("https://repo.test/chk_a.lua", "Scripts/Chk/Tools/chk_a.lua",
                                  {"main"})}));
  // The registry remembers mask 3 for the same file, main plus MIDI editor. Taking away the new
  // mask leaves 3 - 1 = 2, the MIDI editor, which is section 32060.
  p.host.mains[{id, "Scripts/Chk/Tools/chk_a.lua"}] = 3;
  for (const Action action : {Action::update, Action::install}) {
    auto plan = p.components(action, {id});
    ASSERT_TRUE(plan);
    std::vector<std::string> expected{"download", "place_file", "kb_script_add"};
    // The stale action is removed after the new one is added and before the registry is rewritten.
    // An install leaves it alone, even though the host reports the same old mask.
    if (action == Action::update) expected.push_back("kb_script_remove");
    expected.insert(expected.end(), {"registry_upsert", "state_record"});
    EXPECT_EQ(ops(*plan), expected);
    if (action == Action::update) {
      EXPECT_EQ(std::get<step::KbScriptRemove>(plan->steps[3]),
                (step::KbScriptRemove{32060, "Chk/Tools/chk_a.lua"}));
    }
  }
}

TEST(ComponentSteps, RemotesArePlannedOncePerPlan) {
  Planning p;
  p.maker_index = "Pellwick ReaScripts";
  auto recommended = [](const std::string& id) {
    // The length of the id serves as a distinct number for the URL and target: the two ids below
    // have 49 and 53 characters. A further id of the same length as one of them would share its
    // file and blur the test.
    const std::string n = std::to_string(id.size());
    CatalogEntry e = entry(id, {file("https://repo.test/" + n, "Scripts/ReaTeam Scripts/x" + n)},
                           "1.0", "ReaTeam Scripts", "Various");
    e.origin = ReapackIndexOrigin{"https://reateam.test/index.xml", "ReaTeam Scripts"};
    return e;
  };
  p.add(recommended("pkg:ReaTeam Scripts/Various/pandabot_ChordGun.lua"));
  p.add(recommended("pkg:ReaTeam Scripts/Various/rodilab_Color palette.lua"));
  p.add(maker_theme());
  CatalogEntry second = maker_theme();
  // The copy keeps the origin of the first theme and changes only its id and files, so a remote
  // planned per package would show up as a duplicate.
  second.id = "pkg:Pellwick ReaScripts/Themes/PW_Dawn.theme";
  second.releases[0].files = {file("https://repo.test/dawn", "ColorThemes/PW_Dawn.ReaperTheme")};
  p.add(second);
  auto plan = p.components(Action::install,
                           {"pkg:ReaTeam Scripts/Various/pandabot_ChordGun.lua",
                            "pkg:ReaTeam Scripts/Various/rodilab_Color palette.lua",
                            "pkg:Pellwick ReaScripts/Themes/PW_Dusk.theme",
                            "pkg:Pellwick ReaScripts/Themes/PW_Dawn.theme"});
  ASSERT_TRUE(plan) << plan.error().message();
  std::vector<step::ReapackRemote> remotes;
  for (const Step& s : plan->steps) {
    if (const auto* r = std::get_if<step::ReapackRemote>(&s)) remotes.push_back(*r);
  }
  // Four packages from two repositories give two remotes, in the order in which the plan first
  // needs them.
  EXPECT_EQ(remotes, (std::vector<step::ReapackRemote>{
                         {"ReaTeam Scripts", "https://reateam.test/index.xml"},
                         {"Pellwick ReaScripts", test::kMakerUrl}}));
}

TEST(ComponentSteps, Repair) {
  const std::string id = "pkg:Chk/Tools/pair.lua";
  // Each block gets a fresh Planning, since the blocks set different hashes on the host.
  auto make = [] {
    Planning p;
    p.add(script("pair.lua", {file("https://repo.test/one.lua", "Scripts/Chk/one.lua", {"main"}, kHashA),
                              file("https://repo.test/two.lua", "Scripts/Chk/two.lua", {"main"})},
                 "1.2"));
    p.rows = {row("pkg:Chk/Tools/pair.lua", EntryStatus::up_to_date, "1.2")};
    // The second file has no published checksum, so the one recorded at install time is the only
    // thing its content can be checked against.
    p.host.recorded[{"pkg:Chk/Tools/pair.lua", "Scripts/Chk/two.lua"}] = kHashB;
    return p;
  };
  {  // Both files match their published or recorded checksum: nothing to do.
    Planning p = make();
    // Keys in hashes are full paths under the resource folder /res, while the recorded checksums
    // are keyed by component id and relative target.
    p.host.hashes["/res/Scripts/Chk/one.lua"] = std::string(64, 'A');
    p.host.hashes["/res/Scripts/Chk/two.lua"] = kHashB;
    auto plan = p.components(Action::repair, {id});
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->steps.empty());
  }
  {  // One file changed: only it is fetched again; the registry keeps its record.
    Planning p = make();
    // The first file now differs from its published checksum, and the second still matches its
    // recorded one.
    p.host.hashes["/res/Scripts/Chk/one.lua"] = kHashB;
    p.host.hashes["/res/Scripts/Chk/two.lua"] = kHashB;
    auto plan = p.components(Action::repair, {id});
    ASSERT_TRUE(plan);
    EXPECT_EQ(ops(*plan), (std::vector<std::string>{"download", "place_file", "kb_script_add",
                                                    "state_record"}));
    // The state record replaces the component's whole file list, so it must name the untouched
    // file too, with its earlier checksum. Listing just the file that was fetched again would lose
    // the other's record.
    EXPECT_EQ(std::get<step::StateRecord>(plan->steps.back()).files,
              (std::vector<FileChecksum>{{"Scripts/Chk/one.lua", kHashA},
                                         {"Scripts/Chk/two.lua", kHashB}}));
  }
  {  // Added as a requirement, the same repair registers the package.
    Planning p = make();
    // No hashes are set on the host here, so nothing on disk matches and the repair has work to
    // do. The last argument marks the ids as added requirements, which brings back the registry
    // step that a plain repair leaves out.
    auto plan = p.components(Action::repair, {id}, {}, true);
    ASSERT_TRUE(plan);
    EXPECT_EQ(std::ranges::count(ops(*plan), "registry_upsert"), 1);
  }
}

// ":" is an ordinary character in a Linux file name (real scripts carry
// times in theirs); only a drive at the start stays unsafe.
TEST(ComponentSteps, RepairReadsFilesWithAColonButNoDrive) {
  Planning p;
  p.add(script("t.lua", {file("https://repo.test/t1", "Scripts/Chk/t (hh:mm:ss.sss).lua", {}, kHashA),
                         file("https://repo.test/t2", "C:/t.lua", {}, kHashA)}));
  p.rows = {row("pkg:Chk/Tools/t.lua", EntryStatus::up_to_date, "1.0")};
  p.host.hashes["/res/Scripts/Chk/t (hh:mm:ss.sss).lua"] = kHashA;
  // The hash matches on purpose. If the planner looked this path up it would find the file intact
  // and plan nothing, so a placed "C:/t.lua" shows that the drive path was never read.
  p.host.hashes["/res/C:/t.lua"] = kHashA;
  auto plan = p.components(Action::repair, {"pkg:Chk/Tools/t.lua"});
  ASSERT_TRUE(plan);
  std::vector<std::string> placed;
  for (const Step& s : plan->steps) {
    if (const auto* place = std::get_if<step::PlaceFile>(&s)) placed.push_back(place->target);
  }
  // The name with colons in the middle was read, matched its checksum and needed no step.
  EXPECT_EQ(placed, std::vector<std::string>{"C:/t.lua"});
}

TEST(ComponentSteps, ReadOnlyRegistryKeepsFilesAndState) {
  Planning p;
  p.writable = false;
  p.add(chk_a());
  auto plan = p.components(Action::install, {"pkg:Chk/Tools/chk_a.lua"});
  ASSERT_TRUE(plan);
  // Compared with a normal install just registry_upsert is missing. The state record is still
  // written, so the component's files and version stay known without the registry.
  EXPECT_EQ(ops(*plan), (std::vector<std::string>{"download", "place_file", "kb_script_add",
                                                  "kb_script_add", "state_record"}));
  ASSERT_EQ(plan->warnings.size(), 1u);
  // The skipped registration is reported under the unknown_version kind, so code that filters
  // warnings by kind will meet it there.
  EXPECT_EQ(plan->warnings[0].kind, PlanWarningKind::unknown_version);
}

TEST(ComponentSteps, FilesAndReleases) {
  struct Case {
    const char* name;
    std::vector<ReleaseFile> files;
    std::vector<std::string> ops;
    bool actions_note;
  };
  // Files without a URL or target are passed over as long as another file in the release can be
  // planned. Unknown sections give a mask of 0, and a file outside Scripts can't be registered as
  // an action; in both cases the file is still installed and a warning takes the place of the
  // kb_script_add step.
  const Case cases[] = {
      {"backslashes become slashes",
       {file("https://repo.test/x", " Scripts\\Chk\\x.lua ")},
       {"download", "place_file", "registry_upsert", "state_record"}, false},
      {"blank target and empty URL are passed over",
       {file("https://repo.test/x", "  "), file("", "Scripts/y.lua"), file("https://repo.test/z", "Data/z")},
       {"download", "place_file", "registry_upsert", "state_record"}, false},
      {"unknown sections note the actions",
       {file("https://repo.test/x", "Scripts/Chk/x.lua", {"somewhere"})},
       {"download", "place_file", "registry_upsert", "state_record"}, true},
      {"sections outside Scripts note the actions",
       {file("https://repo.test/x", "Effects/x", {"main"})},
       {"download", "place_file", "registry_upsert", "state_record"}, true},
      {"a target twice is placed twice, registered once",
       {file("https://repo.test/x", "Data/x"), file("https://repo.test/y", "Data/x")},
       {"download", "place_file", "download", "place_file", "registry_upsert", "state_record"},
       false},
  };
  for (const Case& c : cases) {
    Planning p;
    p.add(script("x", c.files));
    auto plan = p.components(Action::install, {"pkg:Chk/Tools/x"});
    ASSERT_TRUE(plan) << c.name;
    EXPECT_EQ(ops(*plan), c.ops) << c.name;
    EXPECT_EQ(!plan->warnings.empty(), c.actions_note) << c.name;
    // The registry step comes right before the closing state record in each case, which is why it
    // is read as the last but one.
    const auto& upsert = std::get<step::RegistryUpsert>(plan->steps[plan->steps.size() - 2]);
    // Each case ends with one registered file: unusable files aren't listed, and two downloads to
    // the target "Data/x" share one entry.
    EXPECT_EQ(upsert.entry.files.size(), 1u) << c.name;
    const auto& place = std::get<step::PlaceFile>(plan->steps[1]);
    // A file without a published checksum is carried as an empty string in the place step but as
    // nullopt in the download step, so code reading the two has to test for absence differently.
    EXPECT_EQ(place.sha256, "") << c.name;
    EXPECT_EQ(std::get<step::Download>(plan->steps[0]).sha256, std::nullopt) << c.name;
  }
  // When no file has both a URL and a target, the whole plan fails instead of coming out empty. A
  // target of one space counts as blank.
  for (const auto& unplannable :
       {std::vector<ReleaseFile>{file("", "Data/x")}, std::vector<ReleaseFile>{file("https://r/x", " ")}}) {
    Planning p;
    p.add(script("x", unplannable));
    auto plan = p.components(Action::install, {"pkg:Chk/Tools/x"});
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), "unsupported: no release for pkg:Chk/Tools/x");
  }
}

TEST(ComponentSteps, ExtensionFromAReleaseGetsNoRegistryOrRemote) {
  Planning p;
  CatalogEntry e{.id = "ext:reapack",
                 .name = "ReaPack",
                 .releases = {Release{.version = parse_version("1.2.5"),
                                      .files = {file("https://gh.test/reaper_reapack-x86_64.so",
                                                     "UserPlugins/reaper_reapack-x86_64.so")}}},
                 .origin = GithubReleaseOrigin{"cfillion/reapack"},
                 .kind = ComponentKind::Extension};
  p.add(e);
  auto plan = p.components(Action::install, {"ext:reapack"});
  ASSERT_TRUE(plan);
  // The entry comes from a GitHub release and not from a ReaPack index, so there is no repository
  // to add and no package to register. The state record alone remembers it.
  EXPECT_EQ(ops(*plan), (std::vector<std::string>{"download", "place_file", "state_record"}));
}

TEST(PlannableRelease, NeedsAFileWithUrlAndTarget) {
  CatalogEntry e = script("x", {file("https://r/x", "")});
  // The release is there, but its only file has no target, so nothing could be placed.
  EXPECT_EQ(plannable_release(e, false), nullptr);
  e.releases[0].files.push_back(file("https://r/y", "Data/y"));
  // One usable file is enough; the unusable one beside it doesn't rule the release out.
  EXPECT_NE(plannable_release(e, false), nullptr);
  e.releases[0].prerelease = true;
  // Prereleases count only when the second argument allows them, even if their files are complete.
  EXPECT_EQ(plannable_release(e, false), nullptr);
  EXPECT_NE(plannable_release(e, true), nullptr);
  CatalogEntry reaper{.id = "reaper",
                      .releases = {Release{.version = parse_version("7.29"),
                                           .files = {file("https://r/reaper.tar.xz", "")}}},
                      .kind = ComponentKind::Reaper};
  // REAPER itself is the exception: its archive has no single target path, so a URL is enough for
  // an entry of that kind.
  EXPECT_NE(plannable_release(reaper, false), nullptr);
}

// --- requirements -----------------------------------------------------------

CatalogEntry needing(std::string id, std::vector<std::string> requires_) {
  CatalogEntry e = entry(id, {file("https://repo.test/" + id, "Data/" + id)});
  e.name = "Name of " + id;
  e.requires_ = std::move(requires_);
  return e;
}

using Results = std::vector<std::pair<std::string, bool>>;

TEST(Requirements, OrderCyclesAndSkips) {
  // In results the flag is true for a component added as a requirement and false for one the user
  // asked for. The order is the install order, requirements first.
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::vector<std::string> skip;
    Results results;
    std::vector<std::string> warnings;
  };
  const std::string added_ext = "Name of s requires ext, which is not installed and was added to the plan";
  // In the cycle a needs b and b needs a. The walk starts at a and goes on to b, whose need for a
  // is already being handled, so b is finished first and a last. With two scripts needing ext, it
  // is added and warned about once, for the first of them. An id that was requested stays in the
  // plan even when it is also on the skip list.
  const Case cases[] = {
      {"missing extension first", {"s"}, {}, {{"ext", true}, {"s", false}}, {added_ext}},
      {"skipped", {"s"}, {"ext"}, {{"s", false}},
       {"Name of s is installed without Name of ext; it may fail to load."}},
      {"request beats skip", {"s", "ext"}, {"ext"}, {{"ext", false}, {"s", false}}, {}},
      {"two scripts, one extension", {"s", "t"}, {}, {{"ext", true}, {"s", false}, {"t", false}},
       {added_ext}},
      {"cycle: the first requested comes last", {"a", "b"}, {}, {{"b", false}, {"a", false}}, {}},
      {"self", {"self"}, {}, {{"self", false}}, {}},
      {"installed requirement", {"needs_installed"}, {}, {{"needs_installed", false}}, {}},
  };
  for (const Case& c : cases) {
    Planning p;
    p.add(needing("ext", {}));
    p.add(needing("s", {"ext"}));
    p.add(needing("t", {"ext"}));
    p.add(needing("a", {"b"}));
    p.add(needing("b", {"a"}));
    p.add(needing("self", {"self"}));
    p.add(needing("needs_installed", {"inst"}));
    p.add(needing("inst", {}));
    // A requirement with an update waiting still counts as installed, so it is neither added to
    // the plan nor updated along the way.
    p.rows = {row("inst", EntryStatus::update_available, "0.1")};
    p.skip_requires = c.skip;
    auto got = p.requirements(Action::install, c.ids);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->results, c.results) << c.name;
    EXPECT_EQ(messages(got->warnings), c.warnings) << c.name;
  }
}

TEST(Requirements, GroupsAndUnknownIds) {
  Planning p;
  p.add(needing("s", {"g2"}));
  p.add(needing("g1", {}));
  p.add(needing("g2", {}));
  p.add(needing("u", {"nowhere"}));
  p.add(needing("v", {"h1"}));
  p.add(needing("h1", {}));
  // A requirement that is the member of a group brings in the whole group: s needs g2, and g1
  // comes with it. Members keep the group's order, and the repeated g1 is added once.
  p.catalog.groups = {PackageGroup{.name = "g1", .members = {"g1", "g2", "g1"}},
                      PackageGroup{.name = "h1", .members = {"h1", "ghost"}}};
  auto group = p.requirements(Action::install, {"s"});
  ASSERT_TRUE(group);
  EXPECT_EQ(group->results, (Results{{"g1", true}, {"g2", true}, {"s", false}}));
  // The group is announced by one warning, not one for each member.
  EXPECT_EQ(group->warnings.size(), 1u);
  // An id missing from the catalog fails the plan, whether it is required directly, as "nowhere"
  // is, or reached through a group, as "ghost" is. The error names the missing id and not the
  // component that needed it.
  for (const auto& [id, missing] : {std::pair{"u", "nowhere"}, std::pair{"v", "ghost"}}) {
    auto failed = p.requirements(Action::install, {id});
    ASSERT_FALSE(failed) << id;
    EXPECT_EQ(failed.error().message(), fmt::format("unknown component: {}", missing));
  }
}

// A requirement with nothing to download for this platform (js_ReaScriptAPI
// on ARM), or offered only over http, is skipped with a warning the user can
// see, instead of failing the whole plan with "no release for" or making it
// one that cannot be applied.
TEST(Requirements, UnplannableRequirementIsSkipped) {
  Planning p;
  CatalogEntry js = needing("js", {});
  // The file has a URL but no target, so there is nothing to place.
  js.releases[0].files = {file("https://repo.test/js.dll", "")};
  p.add(js);
  CatalogEntry old = needing("old", {});
  old.releases[0].prerelease = true;
  p.add(old);
  CatalogEntry plain = needing("plain", {});
  // The plain http file is added beside a good https one. One such file is enough to make the
  // whole release unusable as a requirement.
  plain.releases[0].files.push_back(file("http://stash.test/plain.zip", "Data/plain.zip"));
  p.add(plain);
  p.add(needing("s", {"js", "old", "plain"}));
  auto got = p.requirements(Action::install, {"s"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->results, (Results{{"s", false}}));
  EXPECT_EQ(messages(got->warnings),
            (std::vector<std::string>{
                "Name of s is installed without Name of js; it may fail to load.",
                "Name of s is installed without Name of old; it may fail to load.",
                "Name of s is installed without Name of plain; it may fail to load."}));
  EXPECT_EQ(got->warnings[0].kind, PlanWarningKind::requires_skipped);
  EXPECT_EQ(got->warnings[0].component_id, "js");
  // Allowing prereleases frees "old" alone; the other two are held back for reasons this setting
  // doesn't touch.
  p.include_prerelease = true;
  EXPECT_EQ(p.requirements(Action::install, {"s"})->results,
            (Results{{"old", true}, {"s", false}}));
  EXPECT_TRUE(needs_plain_http(plain, plain.releases[0]));
  EXPECT_FALSE(needs_plain_http(old, old.releases[0]));
}

TEST(Requirements, DependantsOfARemoval) {
  Planning p;
  p.add(needing("ext", {}));
  p.add(needing("s", {"ext"}));
  p.add(needing("t", {"ext"}));
  p.add(needing("u", {"ext"}));
  // s has an unknown version but is installed all the same, so it counts as a dependant. t is
  // being removed in the same request and u isn't installed, so neither is warned about.
  p.rows = {row("ext", EntryStatus::up_to_date, "1"), row("s", EntryStatus::unknown, "?"),
            row("t", EntryStatus::up_to_date, "1"), row("u", EntryStatus::not_installed)};
  auto got = p.requirements(Action::remove, {"ext", "t"});
  ASSERT_TRUE(got);
  // Removal keeps the requested order and doesn't pull in dependants; s is merely mentioned in a
  // warning.
  EXPECT_EQ(got->results, (Results{{"ext", false}, {"t", false}}));
  EXPECT_EQ(messages(got->warnings),
            (std::vector<std::string>{"Installed component s depends on ext"}));
  // The warning is attached to the component being removed, not to the one that depends on it.
  EXPECT_EQ(got->warnings[0].component_id, "ext");
}

TEST(Requirements, RemovingReaperIsRefused) {
  Catalog catalog;
  catalog.entries = {CatalogEntry{.id = "reaper-other-id", .kind = ComponentKind::Reaper},
                     needing("s", {})};
  catalog.index_entries();
  // "reaper" isn't in this catalog and is refused by its id, while the other entry is refused by
  // its kind. Both checks are needed to cover a catalog that lists REAPER under a different id.
  // Repair passes for both, so the refusal is tied to removal.
  for (const char* id : {"reaper", "reaper-other-id"}) {
    auto refused = uninstaller_note(catalog, Action::remove, id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "unsupported: use the official uninstaller");
    EXPECT_TRUE(uninstaller_note(catalog, Action::repair, id));
  }
  EXPECT_TRUE(uninstaller_note(catalog, Action::remove, "s"));
}


// --- the installation host --------------------------------------------------

Catalog catalog_of(std::vector<CatalogEntry> entries) {
  Catalog catalog;
  catalog.entries = std::move(entries);
  catalog.index_entries();
  return catalog;
}

TEST(InstallationHost, WithoutRegistryAnswersFromTheStateFile) {
  test::InstallFolder folder;
  const Catalog catalog = catalog_of(
      {test::package_entry("Other", "Tools", "x.lua", {test::release("1.0", {"Scripts/x.lua"})})});
  // The files list mixes good and malformed items: a path with a checksum, a bare number, an empty
  // array and a path without a checksum. Reading it must drop what can't be used and keep the
  // rest.
  folder.record_state("pkg:Other/Tools/x.lua",
                      {{"version", "1.0"},
                       {"files", nlohmann::json::array({nlohmann::json::array({"Scripts\\x.lua", "ab"}), 7,
                                                        nlohmann::json::array(), nlohmann::json::array({"Data/y"})})}});
  const InstallationHost host(catalog, folder.install(), {}, false);
  // Having no registry yet counts as writable, and asking mustn't create one: the ReaPack folder
  // still doesn't exist afterwards.
  EXPECT_TRUE(host.registry_writable());
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "ReaPack"));
  // The number and the empty array are passed over, while "Data/y" is listed although it has no
  // checksum. Paths come back as recorded, backslashes included.
  EXPECT_EQ(host.component_files("pkg:Other/Tools/x.lua"),
            (std::vector<std::string>{"Scripts\\x.lua", "Data/y"}));
  // Checksums are looked up by the exact recorded spelling: the same path with a forward slash
  // finds nothing.
  EXPECT_EQ(host.recorded_checksum("pkg:Other/Tools/x.lua", "Scripts\\x.lua"), "ab");
  EXPECT_EQ(host.recorded_checksum("pkg:Other/Tools/x.lua", "Scripts/x.lua"), std::nullopt);
  EXPECT_EQ(host.recorded_checksum("pkg:Other/Tools/x.lua", "Data/y"), std::nullopt);
  EXPECT_EQ(host.registry_file_main("pkg:Other/Tools/x.lua", "Scripts/x.lua"), 0);
  EXPECT_EQ(host.registry_owner("pkg:Other/Tools/x.lua"), std::nullopt);
  EXPECT_TRUE(host.component_files("unknown").empty());
}

TEST(InstallationHost, AnswersFromItsOwnRegistryEntry) {
  test::InstallFolder folder;
  const Catalog catalog = catalog_of(
      {test::package_entry("Other", "Tools", "x.lua",
                           {test::release("1.0", {"Scripts/x.lua", "Scripts/shared.lua"})}),
       test::package_entry("Other", "Tools", "y.lua", {test::release("1.0", {"Scripts/y.lua"})})});
  // The registered files differ from those of the catalog's release, and one is stored with a
  // backslash. Answers about installed files must therefore come from the registry and not from
  // the catalog.
  folder.register_package(RegSpec{.remote = "Other",
                                  .category = "Tools",
                                  .package = "x.lua",
                                  .version = "0.9",
                                  .files = {{"Scripts\\x.lua", 3, 0}, {"Scripts/b.lua", 1, 0}}});
  folder.register_package("Third", "", "z", "1", {"Scripts/shared.lua"});
  const InstallationHost host(catalog, folder.install(), {}, false);
  EXPECT_TRUE(host.registry_writable());
  const std::string x = "pkg:Other/Tools/x.lua";
  // Files come back sorted by path and not in the order registered; "/" sorts before the
  // backslash, which puts b.lua first.
  EXPECT_EQ(host.component_files(x), (std::vector<std::string>{"Scripts/b.lua", "Scripts\\x.lua"}));
  // The section mask is found with either kind of slash, but letter case has to match. A path
  // registered under x gives 0 when it is asked for through y.
  EXPECT_EQ(host.registry_file_main(x, "Scripts/x.lua"), 3);
  EXPECT_EQ(host.registry_file_main(x, "Scripts\\x.lua"), 3);
  EXPECT_EQ(host.registry_file_main(x, "scripts/x.lua"), 0);
  EXPECT_EQ(host.registry_file_main("pkg:Other/Tools/y.lua", "Scripts/b.lua"), 0);
  // The first target with an owner answers, whoever that is.
  EXPECT_EQ(host.registry_owner(x), (RegistryKey{"Third", "", "z"}));
  EXPECT_EQ(host.registry_owner("pkg:Other/Tools/y.lua"), std::nullopt);
}

TEST(InstallationHost, ARegistryOfAnotherSchemaIsReadButNotWritable) {
  test::InstallFolder folder;
  const Catalog catalog = catalog_of(
      {test::package_entry("Other", "Tools", "x.lua", {test::release("1.0", {"Scripts/x.lua"})})});
  folder.register_package("Other", "Tools", "x.lua", "0.9", {"Scripts/x.lua"});
  // The schema number is changed before the host is built, because an unexpected number is what
  // turns off writing. Reading goes on as before.
  test::sqlite3_cli(folder.path() / "ReaPack/registry.db", "PRAGMA user_version = 5;", "");
  const InstallationHost host(catalog, folder.install(), {}, false);
  EXPECT_FALSE(host.registry_writable());
  // The flag has to reach the planning context as well, since the planner leaves out registry
  // steps on the strength of it.
  EXPECT_FALSE(host.context({}, {}).registry_writable);
  EXPECT_EQ(host.component_files("pkg:Other/Tools/x.lua"), std::vector<std::string>{"Scripts/x.lua"});
}

TEST(InstallationHost, RowsAddOtherRepositoriesPackagesOnce) {
  test::InstallFolder folder;
  std::vector<CatalogEntry> entries{
      test::package_entry("Other", "Tools", "installed.lua", {test::release("1.0", {"Scripts/i.lua"})}),
      test::package_entry("Other", "Tools", "missing.lua", {test::release("1.0", {"Scripts/m.lua"})}),
      test::package_entry("ReaTeam Extensions", "API", "builtin", {test::release("1.0", {"Data/b"})},
                          test::kExtensionsUrl)};
  const Catalog catalog = catalog_of(std::move(entries));
  folder.register_package("Other", "Tools", "installed.lua", "1.0", {"Scripts/i.lua"});
  // The file is put on disk as well as in the registry, so the installed package is complete.
  folder.write("Scripts/i.lua");
  const std::vector<std::string> pins{"pkg:Other/Tools/installed.lua"};
  const InstallationHost host(catalog, folder.install(), pins, false);
  std::vector<std::pair<std::string, EntryStatus>> rows;
  for (const ComponentRow& r : host.rows()) rows.emplace_back(r.id, r.status);
  // A row for REAPER comes first although the catalog has no such entry. The installed package
  // follows, then the built-in repository's entry, and last the package from another repository
  // that isn't installed. Each id appears once, even when both the registry and the catalog know
  // it.
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, EntryStatus>>{
                      {"reaper", EntryStatus::unsupported},
                      {"pkg:Other/Tools/installed.lua", EntryStatus::up_to_date},
                      {"pkg:ReaTeam Extensions/API/builtin", EntryStatus::not_installed},
                      {"pkg:Other/Tools/missing.lua", EntryStatus::not_installed}}));
  EXPECT_TRUE(host.rows()[1].pinned);
}

TEST(InstallationHost, HashesRegularFilesOnly) {
  test::InstallFolder folder;
  const Catalog catalog;
  const InstallationHost host(catalog, folder.install(), {}, false);
  folder.write("empty");
  folder.write("abc", "abc");
  // Opening a FIFO for reading blocks until something writes to it, so the host has to check the
  // file type before it opens anything. A mistake there would hang this test instead of failing
  // it.
  ASSERT_EQ(::mkfifo((folder.path() / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directories(folder.path() / "dir");
  // An empty file has a checksum of its own, the SHA-256 of zero bytes, and must not be confused
  // with a file that can't be hashed.
  EXPECT_EQ(host.file_sha256(folder.path() / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(host.file_sha256(folder.path() / "abc"), sha256_hex("abc"));
  for (const char* other : {"fifo", "dir", "missing"}) {
    EXPECT_EQ(host.file_sha256(folder.path() / other), std::nullopt) << other;
  }
}

// A failed read becomes a fixed word, so the result is a plain string that can be compared before
// and after.
std::string file_digest(const std::filesystem::path& path) {
  return sha256_file_hex(path).value_or("unreadable");
}

// The host over a copy of a real installation's registry, beside what the
// sqlite3 command reads from the same file.
TEST(InstallationHost, RealRegistryAgreesWithSqlite3) {
  ORVN_REQUIRE_REALDATA(realdata);
  namespace fs = std::filesystem;
  const fs::path real = realdata / "portable-win64";
  // The digest is taken before anything is opened and compared at the end, to show that the real
  // installation wasn't changed.
  const std::string real_digest = file_digest(real / "ReaPack/registry.db");
  TempDir copy, cache;
  // The host and sqlite3 work on a copy, so neither opens the real registry.
  fs::copy_file(real / "reapack.ini", copy / "reapack.ini");
  fs::copy(real / "ReaPack", copy / "ReaPack", fs::copy_options::recursive);
  const fs::path db = copy / "ReaPack/registry.db";
  auto catalog = test::catalog_from_reapack_cache(copy.path(), cache.path(), build_platform());
  ASSERT_TRUE(catalog);
  // This is the expected side, built from plain SQL without the host's code. Files within a
  // package are in path order, the same order component_files promises.
  std::map<RegistryKey, std::vector<std::pair<std::string, std::int64_t>>> files;
  std::map<std::string, RegistryKey> owners;
  std::size_t paths = 0;
  for (const auto& r : test::cli_rows(db, "SELECT e.remote, e.category, e.package, f.path, f.main "
                                          "FROM files f JOIN entries e ON f.entry = e.id "
                                          "ORDER BY e.id, f.path")) {
    RegistryKey key{r["remote"], r["category"], r["package"]};
    files[key].emplace_back(r["path"], r["main"]);
    // emplace keeps the first owner if a path turns up twice, and the query is ordered by entry
    // id, so the lowest id wins.
    owners.emplace(r["path"], key);
    ++paths;
  }
  EXPECT_EQ(paths, 4222u);
  {
    // The host lives in this inner block so that it is destroyed, and its database closed, before
    // the checks below look for leftover files.
    const InstallationHost host(*catalog, test::portable_install_at(copy.path()), {}, false);
    EXPECT_TRUE(host.registry_writable());
    EXPECT_EQ(host.rows().front().id, "reaper");
    std::size_t packages = 0, mains = 0, owned = 0;
    for (const CatalogEntry& e : catalog->entries) {
      // An entry takes part only if it has a registry key and comes from a ReaPack index. Testing
      // key first also protects the dereference in the lookup.
      const auto key = registry_key_of_entry(e);
      const auto found = key && std::holds_alternative<ReapackIndexOrigin>(e.origin)
                             ? files.find(*key)
                             : files.end();
      if (found != files.end()) {
        ++packages;
        std::vector<std::string> expected;
        for (const auto& [path, main] : found->second) {
          expected.push_back(path);
          std::string backslashed = path;
          // Asking with backslashes as well checks the slash handling on each real path.
          std::ranges::replace(backslashed, '/', '\\');
          EXPECT_EQ(host.registry_file_main(e.id, path), main) << path;
          EXPECT_EQ(host.registry_file_main(e.id, backslashed), main) << path;
          ++mains;
        }
        EXPECT_EQ(host.component_files(e.id), expected) << e.id;
      }
      std::optional<RegistryKey> owner;
      if (const Release* newest = newest_release(e, false)) {
        for (const ReleaseFile& f : newest->files) {
          // An empty target is looked up too, but the condition rejects it before the owner is
          // used. The search stops at the first target that has an owner, the same rule the host
          // follows.
          if (const auto o = owners.find(f.target); !f.target.empty() && o != owners.end()) {
            owner = o->second;
            break;
          }
        }
      }
      // The bool adds 0 or 1, which counts the entries that have an owner.
      owned += owner.has_value();
      EXPECT_EQ(host.registry_owner(e.id), owner) << e.id;
    }
    std::cout << "registry packages compared: " << packages << " of " << files.size()
              << "; file mains compared: " << mains << " of " << paths
              << "; catalog entries with an owner: " << owned << "\n";
    // The comparisons above pass trivially if the catalog matches no registered package, so a
    // minimum number of matches is required.
    EXPECT_GT(packages, 1000u);
  }
  EXPECT_EQ(file_digest(real / "ReaPack/registry.db"), real_digest);
  // SQLite keeps a -journal or -wal file beside a database while it is being written. Finding none
  // in either folder shows that reading left nothing behind.
  for (const fs::path& dir : {real / "ReaPack", copy / "ReaPack"}) {
    EXPECT_FALSE(fs::exists(dir / "registry.db-journal")) << dir;
    EXPECT_FALSE(fs::exists(dir / "registry.db-wal")) << dir;
  }
}

}  // namespace
}  // namespace orvn
