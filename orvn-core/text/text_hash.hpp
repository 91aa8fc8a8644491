// A hash of texts that takes a string, a view or a literal alike, so a map
// keyed by std::string is searched with a view without making a string.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace orvn {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

}  // namespace orvn
