// Names shown for components, requirements read from descriptions and the
// recommended scripts.
#include <gtest/gtest.h>

#include "display.hpp"

namespace orvn {
namespace {

TEST(Display, ComponentDisplayNames) {
  struct Case {
    const char* id;
    const char* name;
    const char* shown;
  };
  // A blank name falls back to the id: "ext:foo_bar" gives "bar", while "ext:foo_" keeps its
  // underscore because nothing follows it. Four words stay whole and a fifth cuts the name to its
  // first word. In the row with \xC2\xA0, dropping "a_" leaves b, c, d, e and f, five words only
  // if the no-break space separates b from c, hence "b". Only the last extension goes, so
  // "Script.lua.py" becomes "Script.lua" and a bare ".lua" becomes empty.
  const Case cases[] = {
      {"ext:reaper-oss_SWS.ext", "whatever", "SWS / S&M Extension"},
      {"reaper", "", "REAPER"},
      {"ext:reapack", "x", "ReaPack"},
      {"ext:reaper_osara.ext", "reaper_osara.ext", "osara"},
      {"ext:reaper_osara.ext", "  REAPER_OSARA.EXT  ", "OSARA"},
      {"ext:foo_bar", "", "bar"},
      {"ext:foo_", "", "foo_"},
      {"ext:x", "Alpha beta gamma delta epsilon", "Alpha"},
      {"ext:x", "Alpha beta gamma delta", "Alpha beta gamma delta"},
      {"ext:x", "a_ b\xC2\xA0" "c d e f", "b"},
      {"pkg:ReaTeam Scripts/Various/My_Cool_Tool.lua", "", "My Cool Tool"},
      {"pkg:R/Themes/Theme.ReaperThemeZip", "Theme.ReaperThemeZip", "Theme"},
      {"pkg:R/C/x", "Script.lua.py", "Script.lua"},
      {"pkg:R/C/x", ".lua", ""},
      {"pkg:R/C/x", "Fx.JSFX", "Fx"},
      {"pkg:noslash", "", "noslash"},
      {"abc", "", "abc"},
      {"abc.EXT", "  ", "abc"},
      {"", "Name.ext", "Name"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(component_display_name(c.id, c.name), c.shown) << c.id << " / " << c.name;
  }
}

TEST(Display, WordStartMatch) {
  // Only the start of the match is bound to a word: "js api" is accepted although "apis" runs on
  // past it.
  EXPECT_TRUE(word_start_match("js apis", "js api"));
  EXPECT_TRUE(word_start_match("the (js api)", "js api"));
  EXPECT_FALSE(word_start_match("xjs api", "js api"));
  // A later occurrence may start a word; non-ASCII letters count as letters.
  EXPECT_TRUE(word_start_match("xjs api, js api", "js api"));
  EXPECT_FALSE(word_start_match("\xC3\xA9js api", "js api"));
  EXPECT_FALSE(word_start_match("\xD9\xA3js api", "js api"));  // an Arabic-Indic digit
}

TEST(Display, MentionedRequirements) {
  using Ids = std::vector<std::string>;
  const Ids imgui{"ext:reaper_imgui.ext"};
  const Ids js{"ext:js_ReaScriptAPI.ext"};
  const Ids sws{"ext:reaper-oss_SWS.ext"};
  struct Case {
    std::optional<std::string> text;
    Ids ids;
  };
  // The ids come back in a fixed order, not in that of the text: the second row names SWS first
  // and still gets it last. Unlike the prefix match above, "sws" has to end as a word too, so
  // "swsx" and "sws2" give nothing.
  const Case cases[] = {
      {"Needs ReaImGui and the js API", {imgui[0], js[0]}},
      {"SWS and REAIMGUI and JS_ReaScriptAPI", {imgui[0], js[0], sws[0]}},
      {"Uses SWS/S&M", sws},
      {"swsx mysws sws2", {}},
      {"\xC3\xA9sws or sws\xC3\xA9", {}},
      {"mysws, then sws.", sws},
      {"js extension required", js},
      {"xjs extension", {}},
      {std::nullopt, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mentioned_requirements(c.text), c.ids) << c.text.value_or("(none)");
  }
}

TEST(Display, FillDisplayFieldsReplacesNameAndRequirements) {
  CatalogEntry entry;
  entry.id = "ext:reaper-oss_SWS.ext";
  entry.name = "reaper-oss_SWS.ext";
  entry.description = "SWS / S&M extension";
  // A stale requirement that the description does not mention, so a merge instead of a replacement
  // would show in the result.
  entry.requires_ = {"ext:old"};
  entry.homepage = "https://example.com";
  const CatalogEntry filled = fill_display_fields(entry);
  EXPECT_EQ(filled.name, "SWS / S&M Extension");
  // The extension's own description names it, so it requires itself.
  EXPECT_EQ(filled.requires_, std::vector<std::string>{"ext:reaper-oss_SWS.ext"});
  EXPECT_EQ(filled.homepage, entry.homepage);
}

TEST(Display, RecommendedPackagesCompareExactly) {
  for (std::string_view id : RECOMMENDED_PACKAGE_IDS) EXPECT_TRUE(is_recommended_package(id));
  // Letter case and the repository part both count: neither the capitals in PANDABOT nor "Other
  // Scripts" may pass for a listed id.
  EXPECT_FALSE(is_recommended_package("pkg:ReaTeam Scripts/Various/PANDABOT_ChordGun.lua"));
  EXPECT_FALSE(is_recommended_package("pkg:Other Scripts/Various/pandabot_ChordGun.lua"));
}

}  // namespace
}  // namespace orvn
