// What sort of component a catalog entry is. The pages and the package
// browser see it only as its text.
#pragma once

#include <string_view>

namespace orvn {

enum class ComponentKind {
  Reaper,
  Extension,
  Effect,
  Script,
  Theme,
  ProjectTemplate,
  TrackTemplate,
  Data,
  LangPack,
  WebInterface,
  Other,
};

std::string_view component_kind_text(ComponentKind kind);

}  // namespace orvn
