// The names the pages show for catalog components, the extensions a
// description mentions, and the community scripts the catalog recommends.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/catalog_entry.hpp"

namespace orvn {

// The catalog names the packages of the two extra script repositories after
// these repository names; the recommended ids below depend on them.
inline constexpr std::string_view kReaTeamScriptsRepoName = "ReaTeam Scripts";
inline constexpr std::string_view kSouk21ScriptsRepoName = "Souk21 Scripts";

inline constexpr std::array<std::string_view, 4> RECOMMENDED_PACKAGE_IDS = {
    "pkg:ReaTeam Scripts/Various/pandabot_ChordGun.lua",
    "pkg:ReaTeam Scripts/Items Editing/cool_MK Slicer.lua",
    "pkg:ReaTeam Scripts/Various/rodilab_Color palette.lua",
    "pkg:Souk21 Scripts/Utilities/Quick Adder 2/Souk21_Quick Adder 2.lua",
};

// Exact comparison.
bool is_recommended_package(std::string_view id);

std::string component_display_name(std::string_view id, std::string_view name);

// Whether `needle` occurs in `text` where no letter or digit precedes it.
bool word_start_match(std::string_view text, std::string_view needle);

// The extension ids a description mentions, at most one each, in the order
// ReaImGui, js_ReaScriptAPI, SWS.
std::vector<std::string> mentioned_requirements(const std::optional<std::string>& description);

// The entry with its shown name and with exactly the requirements its
// description mentions.
CatalogEntry fill_display_fields(CatalogEntry entry);

}  // namespace orvn
