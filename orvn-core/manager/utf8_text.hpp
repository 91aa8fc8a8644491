// UTF-8 text helpers shared by the readers of outside text (version texts,
// relative paths, environment values).
#pragma once

#include <string_view>

namespace orvn {

// `text` without Unicode white space (the White_Space property) at either end.
// Bytes that are not well-formed UTF-8 count as ordinary characters.
std::string_view trim_white_space(std::string_view text);

bool is_valid_utf8(std::string_view text);

}  // namespace orvn
