// The action a plan is built for, with the word its plan titles use.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "json/json.hpp"

namespace orvn {

enum class Action { install, update, remove, reinstall, repair };

// "Install", "Update", "Remove", "Reinstall" or "Repair".
std::string_view action_word(Action action);

}  // namespace orvn

namespace orvn::json {

template <>
struct EnumNames<Action> {
  using A = Action;
  static constexpr std::array names{std::pair{A::install, std::string_view("install")},
                                    std::pair{A::update, std::string_view("update")},
                                    std::pair{A::remove, std::string_view("remove")},
                                    std::pair{A::reinstall, std::string_view("reinstall")},
                                    std::pair{A::repair, std::string_view("repair")}};
};

}  // namespace orvn::json
