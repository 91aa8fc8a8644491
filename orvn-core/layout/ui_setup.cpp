/*
 * Plans the INI edits that give a REAPER resource folder toolbar buttons, dock positions and a
 * splash image, reading two INI files but writing nothing itself. Three planners run one after
 * another on a shared UiSetup, appending either steps or a warning that their part was left alone.
 * Each looks for an existing setting first, so a user's own set-up wins over the planned one.
 * Script buttons and the splash image come from steps already in the plan, so those steps must be
 * there before this runs.
 */
#include "layout/ui_setup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "exec/files.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace {

constexpr std::string_view kToolbarSection = "Floating toolbar 1";

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kBlank);
  // An all-blank text has to leave here: substr would throw if given npos as its start.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// The value of `key` in `section` of an INI text: section and key compared
// without regard to ASCII letter case, the first such line winning; none
// when either is absent. Only what this set-up asks of REAPER's files.
std::optional<std::string> ini_lookup(std::string_view text, std::string_view section,
                                      std::string_view key) {
  // Keys above the first section header never match.
  bool inside = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trim_ascii(text.substr(0, end));
    // Without the npos case, end + 1 would wrap to 0 and a last line with no newline would be read
    // again forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      // Any other header ends the section, and a later header of the same name opens it again.
      inside = ascii_iequal(line.substr(1, line.size() - 2), section);
      continue;
    }
    const auto equals = line.find('=');
    if (!inside || equals == std::string_view::npos) continue;
    if (ascii_iequal(trim_ascii(line.substr(0, equals)), key)) {
      // Splits at the first '=' only, so "a=b=c" gives "b=c". A blank after the '=' is kept, and
      // "a=" gives an empty string rather than none, a difference plan_splash relies on.
      return std::string(line.substr(equals + 1));
    }
  }
  return std::nullopt;
}

std::string_view last_path_part(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

PlanWarning skipped(std::string message) {
  return PlanWarning{std::move(message), std::nullopt, PlanWarningKind::workspace_skipped};
}

step::IniSet ini_set(std::string_view file, std::string_view section, std::string key,
                     std::string value) {
  return step::IniSet{.file = std::string(file),
                      .section = std::string(section),
                      .key = std::move(key),
                      .value = std::move(value)};
}

// An empty icon is the only mark of a separator, so every real button needs an icon.
struct Button {
  std::string_view icon;  // empty for a separator
  std::string item;
};

// The main-section script actions the plan registers, in step order.
std::vector<const step::KbScriptAdd*> main_actions(const Plan& plan) {
  // The pointers lead into plan.steps and hold only while that vector is unchanged.
  std::vector<const step::KbScriptAdd*> out;
  for (const Step& s : plan.steps) {
    const auto* add = std::get_if<step::KbScriptAdd>(&s);
    if (add && add->section_id == 0) out.push_back(add);
  }
  return out;
}

// An action row is complete in itself. A script row needs the id its script was registered under,
// and gives none when the plan registers no script of that file name, so no button points at a
// missing action. With command "a.lua", no label and id "RS1", the item is "_RS1 Script: a.lua".
std::optional<Button> button_of(const ToolbarRow& row,
                                const std::vector<const step::KbScriptAdd*>& actions) {
  if (row.kind == ToolbarRowKind::action) {
    return Button{row.icon, fmt::format("{} {}", row.command, row.label)};
  }
  const auto found = std::ranges::find_if(actions, [&](const step::KbScriptAdd* add) {
    return ascii_iequal(last_path_part(add->script), row.command);
  });
  if (found == actions.end()) return std::nullopt;
  const std::string label = row.label.empty()
                                ? fmt::format("Script: {}", last_path_part((*found)->script))
                                : std::string(row.label);
  return Button{row.icon, fmt::format("_{} {}", (*found)->command_id, label)};
}

std::vector<Button> toolbar_buttons(const Plan& plan) {
  const auto actions = main_actions(plan);
  std::vector<Button> buttons;
  for (const ToolbarRow& row : TOOLBAR_BUTTONS) {
    if (row.kind == ToolbarRowKind::separator) {
      // Skipped rows must not leave stray separators: separator, A, separator, missing script,
      // separator, B, separator becomes A, "-1", B, the last one being popped after the loop.
      if (!buttons.empty() && !buttons.back().icon.empty()) buttons.push_back(Button{{}, "-1"});
    } else if (auto button = button_of(row, actions)) {
      buttons.push_back(std::move(*button));
    }
  }
  while (!buttons.empty() && buttons.back().icon.empty()) buttons.pop_back();
  return buttons;
}

void plan_toolbar(const Plan& plan, const Result<TextFile>& menu, UiSetup& out) {
  if (!menu) {
    out.warnings.push_back(skipped(fmt::format(
        "reaper-menu.ini could not be read ({}); Toolbar 1 was left as it is.",
        menu.error().message())));
    return;
  }
  // The presence of item_0 alone, even with an empty value, marks the toolbar as in use.
  if (ini_lookup(menu->text, kToolbarSection, "item_0")) {
    out.warnings.push_back(
        skipped("Toolbar 1 already has buttons in this REAPER; it was left as it is."));
    return;
  }
  const auto buttons = toolbar_buttons(plan);
  for (std::size_t n = 0; n < buttons.size(); ++n) {
    // Separators take a number but no icon: A, separator, B writes icon_0, item_0, item_1, icon_2,
    // item_2.
    if (!buttons[n].icon.empty()) {
      out.steps.emplace_back(ini_set("reaper-menu.ini", kToolbarSection, fmt::format("icon_{}", n),
                                     std::string(buttons[n].icon)));
    }
    out.steps.emplace_back(
        ini_set("reaper-menu.ini", kToolbarSection, fmt::format("item_{}", n), buttons[n].item));
  }
}

void plan_docks(const Result<TextFile>& ini, UiSetup& out) {
  if (!ini) {
    out.warnings.push_back(skipped(fmt::format(
        "reaper.ini could not be read ({}); toolbar, mixer and master mixer positions were left "
        "as they are.",
        ini.error().message())));
    return;
  }
  // One of these keys being present, whatever its value, holds back the whole table of settings.
  const bool docked = std::ranges::any_of(
      std::array{"dockermode0", "dockermode1", "dockermode2"},
      [&](const char* key) { return ini_lookup(ini->text, "REAPER", key).has_value(); });
  if (docked) {
    out.warnings.push_back(skipped(
        "This REAPER already has its docks set up; toolbar, mixer and master mixer positions "
        "were left as they are."));
    return;
  }
  for (const DockSetting& setting : DOCK_SETTINGS) {
    // Each key_value must contain '='; without it the whole text would become both key and value.
    const auto equals = setting.key_value.find('=');
    out.steps.emplace_back(ini_set(setting.file, setting.section,
                                   std::string(setting.key_value.substr(0, equals)),
                                   std::string(setting.key_value.substr(equals + 1))));
  }
}

void plan_splash(const Plan& plan, const Result<TextFile>& ini,
                 const std::filesystem::path& resource_dir, UiSetup& out) {
  const step::PlaceFile* splash = nullptr;
  for (const Step& s : plan.steps) {
    const auto* place = std::get_if<step::PlaceFile>(&s);
    if (place && ascii_iequal(last_path_part(place->target), "pw_splash.png")) {
      splash = place;
      break;
    }
  }
  // Tested before the INI file, so a plan with no splash image gives no warning about an
  // unreadable reaper.ini.
  if (!splash) return;
  if (!ini) {
    out.warnings.push_back(
        skipped(fmt::format("reaper.ini could not be read ({}); the splash image was left as it is.",
                            ini.error().message())));
    return;
  }
  const auto current = ini_lookup(ini->text, "REAPER", "splashimage");
  // An empty splashimage counts as unset and is filled in.
  if (current && !current->empty()) {
    out.warnings.push_back(
        skipped("This REAPER already has a splash image; it was left as it is."));
    return;
  }
  out.steps.emplace_back(ini_set("reaper.ini", "REAPER", "splashimage",
                                 replace_invalid_utf8((resource_dir / splash->target).native())));
}

}  // namespace

UiSetup plan_reaper_ui_setup(const Plan& plan, const std::filesystem::path& resource_dir) {
  // A file that exists but cannot be read is not taken for an empty one:
  // planning over it would replace the user's own set-up.
  const Result<TextFile> menu = read_text_file(resource_dir / "reaper-menu.ini");
  // Read once, so docks and splash judge the same text; a failure here does not stop the toolbar.
  const Result<TextFile> ini = read_text_file(resource_dir / "reaper.ini");
  UiSetup out;
  plan_toolbar(plan, menu, out);
  plan_docks(ini, out);
  plan_splash(plan, ini, resource_dir, out);
  return out;
}

}  // namespace orvn
