// Argument records with readers of their own: the settings, read by the
// settings store's reader. The action of a plan is the planner's `Action`,
// and the browse request is the package browser's own `BrowseQuery`.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "args.hpp"
#include "catalog/browse.hpp"
#include "json/json.hpp"
#include "manager/settings.hpp"
#include "planner/action.hpp"

namespace orvn::app {

// The settings store's own reader, which keeps proxy credentials out of its
// messages (a wrongly typed value may be a proxy address with its password).
template <>
struct ArgReader<Settings> {
  static json::Read<Settings> read(const json::Value& value) {
    if (auto refusal = record_array_too_long<Settings>(value))
      return std::unexpected(std::move(*refusal));
    return settings_from_json(json_text(value));
  }
};

}  // namespace orvn::app
