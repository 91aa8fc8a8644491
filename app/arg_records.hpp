// Argument records with readers or types of their own: the settings, read
// by the settings store's reader, and the action of a plan, which no core
// type carries yet (the planner takes it over when it is built). The browse
// request is the package browser's own `BrowseQuery`.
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

namespace orvn::app {

enum class Action { Install, Update, Remove, Reinstall, Repair };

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

namespace orvn::json {

template <>
struct EnumNames<app::Action> {
  using A = app::Action;
  static constexpr std::array names{std::pair{A::Install, std::string_view("install")},
                                    std::pair{A::Update, std::string_view("update")},
                                    std::pair{A::Remove, std::string_view("remove")},
                                    std::pair{A::Reinstall, std::string_view("reinstall")},
                                    std::pair{A::Repair, std::string_view("repair")}};
};

}  // namespace orvn::json
