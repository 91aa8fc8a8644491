// REAPER's screen set-up of a new installation: toolbar, docks and splash.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "layout/ui_setup.hpp"
#include "planner/component_steps.hpp"
#include "support/testutil.hpp"

namespace orvn {
namespace {

using test::TempDir;
using test::write_file;

// The ini_set steps as "file|section|key" -> value, and their order of keys.
struct Sets {
  std::map<std::string, std::string> values;
  std::vector<std::string> keys;
};

Sets sets_of(const UiSetup& setup) {
  Sets out;
  for (const Step& s : setup.steps) {
    const auto& ini = std::get<step::IniSet>(s);
    const std::string key = ini.file + "|" + ini.section + "|" + ini.key;
    out.values[key] = ini.value;
    out.keys.push_back(key);
  }
  return out;
}

std::vector<std::string> messages(const UiSetup& setup) {
  std::vector<std::string> out;
  for (const PlanWarning& w : setup.warnings) {
    EXPECT_EQ(w.kind, PlanWarningKind::workspace_skipped);
    EXPECT_EQ(w.component_id, std::nullopt);
    out.push_back(w.message);
  }
  return out;
}

std::string toolbar(std::string_view key) { return "reaper-menu.ini|Floating toolbar 1|" + std::string(key); }

// The toolbar's buttons as items, and which of them have icons.
std::vector<std::string> items(const Sets& sets, std::size_t* icons) {
  std::vector<std::string> out;
  *icons = 0;
  for (std::size_t n = 0; sets.values.contains(toolbar("item_" + std::to_string(n))); ++n) {
    out.push_back(sets.values.at(toolbar("item_" + std::to_string(n))));
    *icons += sets.values.contains(toolbar("icon_" + std::to_string(n)));
  }
  return out;
}

// A plan that registers main-section actions for the seven toolbar scripts.
Plan plan_with_toolbar_scripts() {
  Plan plan;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string script = "Community/" + std::string(recommended_script_file(i));
    plan.steps.emplace_back(step::KbScriptAdd{0, script, script_command_id(0, script)});
  }
  for (const char* name : {"pw_bpm_calculator.lua", "Tools/PW_Varnholt.lua",
                           "Pellwick_theme_adjuster.lua"}) {
    plan.steps.emplace_back(step::KbScriptAdd{0, name, script_command_id(0, name)});
  }
  return plan;
}

TEST(UiSetup, TablesAreAsBuilt) {
  EXPECT_EQ(TOOLBAR_BUTTONS.size(), 44u);
  EXPECT_EQ(DOCK_SETTINGS.size(), 20u);
  EXPECT_EQ(recommended_script_file(0), "pandabot_ChordGun.lua");
  EXPECT_EQ(recommended_script_file(3), "Souk21_Quick Adder 2.lua");
}

TEST(UiSetup, ToolbarWithoutScriptActionsHas36Buttons) {
  TempDir resource;
  Plan plan;
  // Only in the MIDI editor: no button.
  plan.steps.emplace_back(step::KbScriptAdd{32060, "PW_Varnholt.lua", "RS7d3c_x"});
  const Sets sets = sets_of(plan_reaper_ui_setup(plan, resource.path()));
  std::size_t icons = 0;
  const auto got = items(sets, &icons);
  ASSERT_EQ(got.size(), 36u);
  std::vector<std::size_t> separators;
  for (std::size_t n = 0; n < got.size(); ++n) {
    if (got[n] == "-1") separators.push_back(n);
  }
  EXPECT_EQ(separators, (std::vector<std::size_t>{9, 12, 20, 27, 30, 32}));
  EXPECT_EQ(icons, 30u);
  EXPECT_EQ(got[0], "50124 Media Explorer: Show/hide Media Explorer");
  EXPECT_EQ(got[35], "_BR_OPTIONS_STOP_PLAY_NOTES_OFF SWS/BR: Options - Toggle \"Send all-notes-off on stop/play\"");
  EXPECT_EQ(sets.values.at(toolbar("icon_0")), "pw_media.png");
}

TEST(UiSetup, ToolbarWithEveryScriptHas44Buttons) {
  TempDir resource;
  const Sets sets = sets_of(plan_reaper_ui_setup(plan_with_toolbar_scripts(), resource.path()));
  std::size_t icons = 0;
  const auto got = items(sets, &icons);
  ASSERT_EQ(got.size(), 44u);
  EXPECT_EQ(icons, 37u);
  const auto id = [](std::string_view script) { return script_command_id(0, script); };
  EXPECT_EQ(got[12], "_" + id("Community/pandabot_ChordGun.lua") + " Script: pandabot_ChordGun.lua");
  EXPECT_EQ(got[14], "_" + id("pw_bpm_calculator.lua") + " QUENDRAL");
  EXPECT_EQ(got[15], "_" + id("Tools/PW_Varnholt.lua") + " Varnholt");
  EXPECT_EQ(got[19], "_" + id("Community/Souk21_Quick Adder 2.lua") + " Add");
  // Icons come before their items, button by button.
  EXPECT_EQ(sets.keys[0], toolbar("icon_0"));
  EXPECT_EQ(sets.keys[1], toolbar("item_0"));
}

TEST(UiSetup, DocksAndSplash) {
  TempDir resource;
  Plan plan;
  plan.steps.emplace_back(step::PlaceFile{"s", "Data/Maker/PW_Splash.PNG", ""});
  const UiSetup setup = plan_reaper_ui_setup(plan, resource.path());
  const Sets sets = sets_of(setup);
  EXPECT_TRUE(setup.warnings.empty());
  EXPECT_EQ(sets.values.at("reaper.ini|REAPERdockpref|toolbar:1"), "0.50000000 0");
  EXPECT_EQ(sets.values.at("reaper.ini|REAPER|dockersel0"), "toolbar:1");
  EXPECT_EQ(sets.values.at("reaper.ini|REAPER|splashimage"),
            (resource / "Data/Maker/PW_Splash.PNG").string());
  EXPECT_EQ(sets.keys.back(), "reaper.ini|REAPER|splashimage");
}

TEST(UiSetup, WhatTheUserHasIsKept) {
  struct Case {
    const char* name;
    std::string menu;
    std::string ini;
    bool splash_planned;
    std::vector<std::string> warnings;
    std::size_t steps;
  };
  const std::string toolbar_kept = "Toolbar 1 already has buttons in this REAPER; it was left as it is.";
  const std::string docks_kept =
      "This REAPER already has its docks set up; toolbar, mixer and master mixer positions were "
      "left as they are.";
  const std::string splash_kept = "This REAPER already has a splash image; it was left as it is.";
  const Case cases[] = {
      {"empty item_0 counts", "[floating TOOLBAR 1]\r\nitem_0=\r\n", "", true, {toolbar_kept}, 21},
      {"another toolbar does not", "[Floating toolbar 2]\nitem_0=1 x\n", "", false, {}, 36 + 30 + 20},
      {"dockermode1, splash still planned", "", "[REAPER]\n dockermode1 = 0\n", true, {docks_kept},
       36 + 30 + 1},
      {"empty splashimage is planned over", "", "[REAPER]\nsplashimage=\n", true, {}, 36 + 30 + 21},
      {"a splash image is kept", "", "[REAPER]\nsplashimage=/x.png\n", true, {splash_kept}, 36 + 30 + 20},
      // Latin-1 files of a user's own REAPER keep their set-up.
      {"Latin-1 files", "[Floating toolbar 1]\nitem_0=40001 Caf\xE9\n",
       "[REAPER]\nlastproject=/caf\xE9.rpp\ndockermode0=1\nsplashimage=/caf\xE9.png\n", true,
       {toolbar_kept, docks_kept, splash_kept}, 0},
  };
  for (const Case& c : cases) {
    TempDir resource;
    if (!c.menu.empty()) write_file(resource / "reaper-menu.ini", c.menu);
    if (!c.ini.empty()) write_file(resource / "reaper.ini", c.ini);
    Plan plan;
    if (c.splash_planned) plan.steps.emplace_back(step::PlaceFile{"s", "Data/pw_splash.png", ""});
    const UiSetup setup = plan_reaper_ui_setup(plan, resource.path());
    EXPECT_EQ(messages(setup), c.warnings) << c.name;
    EXPECT_EQ(setup.steps.size(), c.steps) << c.name;
  }
}

// A file that exists but cannot be read is not planned over as if empty.
TEST(UiSetup, UnreadableFilesAreLeftAlone) {
  TempDir resource;
  std::filesystem::create_directories(resource / "reaper-menu.ini");
  std::filesystem::create_directories(resource / "reaper.ini");
  Plan plan;
  plan.steps.emplace_back(step::PlaceFile{"s", "Data/pw_splash.png", ""});
  const UiSetup setup = plan_reaper_ui_setup(plan, resource.path());
  const auto got = messages(setup);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(setup.steps.empty());
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"reaper-menu.ini could not be read (io ", "); Toolbar 1 was left as it is."},
      {"reaper.ini could not be read (io ",
       "); toolbar, mixer and master mixer positions were left as they are."},
      {"reaper.ini could not be read (io ", "); the splash image was left as it is."}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(got[i].starts_with(expected[i].first)) << got[i];
    EXPECT_TRUE(got[i].ends_with(expected[i].second)) << got[i];
  }
}

TEST(UiSetup, FilesWithoutReadPermission) {
  TempDir resource;
  write_file(resource / "reaper-menu.ini", "[Other]\n");
  ::chmod((resource / "reaper-menu.ini").c_str(), 0);
  const UiSetup setup = plan_reaper_ui_setup(Plan{}, resource.path());
  if (::access((resource / "reaper-menu.ini").c_str(), R_OK) == 0) {
    // The superuser reads through the missing permission: planned as usual.
    EXPECT_TRUE(setup.warnings.empty());
    EXPECT_EQ(setup.steps.size(), 36u + 30u + 20u);
    return;
  }
  ASSERT_EQ(setup.warnings.size(), 1u);
  EXPECT_TRUE(setup.warnings[0].message.starts_with("reaper-menu.ini could not be read (io "));
}

}  // namespace
}  // namespace orvn
