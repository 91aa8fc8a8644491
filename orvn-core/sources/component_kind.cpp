/*
 * Maps each component kind to a fixed lower-case text, with underscores between words.
 */
#include "sources/component_kind.hpp"

namespace orvn {

std::string_view component_kind_text(ComponentKind kind) {
  switch (kind) {
    case ComponentKind::Reaper: return "reaper";
    case ComponentKind::Extension: return "extension";
    case ComponentKind::Effect: return "effect";
    case ComponentKind::Script: return "script";
    case ComponentKind::Theme: return "theme";
    case ComponentKind::ProjectTemplate: return "project_template";
    case ComponentKind::TrackTemplate: return "track_template";
    case ComponentKind::Data: return "data";
    case ComponentKind::LangPack: return "lang_pack";
    case ComponentKind::WebInterface: return "web_interface";
    case ComponentKind::Other: return "other";
  }
  // The switch has no default, so compilers can warn about a kind without a text; this line
  // answers for values outside the enumeration.
  return "other";
}

}  // namespace orvn
