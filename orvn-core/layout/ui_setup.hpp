// REAPER's screen for a new installation with the maker's theme and
// workspace: floating toolbar 1 full of buttons, the toolbar, mixer and
// master mixer docked, and the maker's splash image. Each of the three parts
// is left alone, with a note, where the installation already has it.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "display.hpp"
#include "plan/plan.hpp"

namespace orvn {

enum class ToolbarRowKind { separator, action, script };

// One row of the built-in toolbar. An action row runs `command` (a REAPER
// command number or an extension's command name); a script row runs the
// main-section action of the planned script whose file is named `command`.
// A script row with an empty label is labelled "Script: " and the file name.
struct ToolbarRow {
  ToolbarRowKind kind = ToolbarRowKind::separator;
  std::string_view icon;
  std::string_view command;
  std::string_view label;
};

// The file name a recommended package ships its script under.
constexpr std::string_view recommended_script_file(std::size_t i) {
  const std::string_view id = RECOMMENDED_PACKAGE_IDS[i];
  return id.substr(id.rfind('/') + 1);
}

namespace toolbar_rows {
constexpr ToolbarRow separator() { return {}; }
constexpr ToolbarRow action(std::string_view icon, std::string_view command,
                            std::string_view label) {
  return {ToolbarRowKind::action, icon, command, label};
}
constexpr ToolbarRow script(std::string_view icon, std::string_view file,
                            std::string_view label = {}) {
  return {ToolbarRowKind::script, icon, file, label};
}
}  // namespace toolbar_rows

inline constexpr std::array<ToolbarRow, 44> TOOLBAR_BUTTONS = [] {
  using namespace toolbar_rows;
  return std::array<ToolbarRow, 44>{
      action("pw_media.png", "50124", "Media Explorer: Show/hide Media Explorer"),
      action("pw_mixer.png", "40078", "View: Toggle Mixer visible"),
      action("pw_trackmgr.png", "40906", "View: Show track manager window"),
      action("pw_projbay.png", "41157", "Project bay"),
      action("pw_navigator.png", "40268", "View: Show navigator window"),
      action("pw_layouts.png", "40422", "Layouts"),
      action("pw_cpu.png", "40240", "View: Show performance meter window"),
      action("pw_regionmgr.png", "40326", "View: Show region/marker manager window"),
      action("pw_render.png", "40015", "RENDER"),
      separator(),
      action("pw_midi_new.png", "40214", "Insert new MIDI item..."),
      action("pw_vkb.png", "40637", "VKB"),
      script("pw_chordgun.png", recommended_script_file(0)),
      script("pw_slicer.png", recommended_script_file(1)),
      script("pw_quendral.png", "PW_BPM_Calculator.lua", "QUENDRAL"),
      script("pw_varnholt.png", "PW_Varnholt.lua", "Varnholt"),
      script("pw_themeadj.png", "Pellwick_theme_adjuster.lua", "ThmADJ"),
      separator(),
      script("pw_color.png", recommended_script_file(2)),
      script("pw_add.png", recommended_script_file(3), "Add"),
      separator(),
      action("pw_grid_1_1.png", "40781", "1/1"),
      action("pw_grid_1_2.png", "40780", "1/2"),
      action("pw_grid_1_4.png", "40779", "1/4"),
      action("pw_grid_1_8.png", "40778", "1/8"),
      action("pw_grid_1_16t.png", "41213", "1/24 1/16T"),
      action("pw_grid_1_16.png", "40776", "1/16"),
      action("pw_grid_1_32.png", "40775", "1/32"),
      separator(),
      action("pw_marker.png", "40157", "Markers: Insert marker at current position"),
      action("pw_region.png", "40174", "Markers: Insert region from time selection"),
      action("pw_sel_time.png", "40717", "Item: Select all items in current time selection"),
      action("pw_zoom_time.png", "40031", "View: Zoom time selection"),
      action("pw_zoom_items.png", "41622", "View: Toggle zoom to selected items"),
      action("pw_zoom_out.png", "40295", "View: Zoom out project"),
      separator(),
      action("pw_pitch_up.png", "_SWS_TAKESPITCH_1S", "SWS: Pitch all takes up one semitone"),
      action("pw_pitch_down.png", "_SWS_TAKESPITCH-1S", "SWS: Pitch all takes down one semitone"),
      separator(),
      action("pw_autoscroll.png", "40036", "View: Toggle auto-view-scroll during playback"),
      separator(),
      action("pw_panic_sel.png", "_S&M_CC123_SEL_TRACKS",
             "SWS/S&M: Send all notes off to selected tracks"),
      action("pw_panic_all.png", "40345", "Send all notes off to all MIDI outputs/plug-ins"),
      action("pw_panic_stop.png", "_BR_OPTIONS_STOP_PLAY_NOTES_OFF",
             "SWS/BR: Options - Toggle \"Send all-notes-off on stop/play\""),
  };
}();

struct DockSetting {
  std::string_view file;
  std::string_view section;
  std::string_view key_value;  // split at the first "="
};

// Toolbar 1 in the top docker, the mixer in the left one, the master mixer
// in the right one, all three visible.
inline constexpr std::array<DockSetting, 20> DOCK_SETTINGS = {{
    {"reaper.ini", "REAPER", "mixwnd_vis=1"},
    {"reaper.ini", "REAPER", "mixwnd_dock=1"},
    {"reaper.ini", "REAPER", "mixerflag=80"},
    {"reaper.ini", "REAPER", "mixeruiflag=11"},
    {"reaper.ini", "REAPER", "dockermode1=1"},
    {"reaper.ini", "REAPER", "dockersel1=mixer"},
    {"reaper.ini", "REAPER", "dockheight_l=138"},
    {"reaper.ini", "REAPER", "dockermode2=3"},
    {"reaper.ini", "REAPER", "dockersel2=mastermixer"},
    {"reaper.ini", "REAPER", "dockheight_r=126"},
    {"reaper.ini", "REAPER", "dockermode0=2"},
    {"reaper.ini", "REAPER", "dockersel0=toolbar:1"},
    {"reaper.ini", "REAPER", "dockheight_t=57"},
    {"reaper.ini", "REAPERdockpref", "mixer=0.50000000 1"},
    {"reaper.ini", "REAPERdockpref", "mastermixer=0.50000000 2"},
    {"reaper.ini", "REAPERdockpref", "toolbar:1=0.50000000 0"},
    {"reaper.ini", "mastermixer", "wnd_vis=1"},
    {"reaper.ini", "mastermixer", "dock=1"},
    {"reaper.ini", "toolbar:1", "wnd_vis=1"},
    {"reaper.ini", "toolbar:1", "dock=1"},
}};

struct UiSetup {
  std::vector<Step> steps;            // ini_set steps: toolbar, docks, splash
  std::vector<PlanWarning> warnings;  // workspace_skipped, in the same order of parts
};

// Reads reaper-menu.ini and reaper.ini of the resource folder (a missing file
// is empty; one that exists but cannot be read counts as set up, with a
// note) and the plan so far: its main-section script actions give the
// toolbar's script buttons, its placed pw_splash.png the splash image.
UiSetup plan_reaper_ui_setup(const Plan& plan, const std::filesystem::path& resource_dir);

}  // namespace orvn
