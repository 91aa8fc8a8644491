#include "manager/utf8_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace orvn {

namespace {

// Calls `visit(code point, begin, end)` for every code point of `text`; an
// ill-formed sequence is reported as a negative code point.
template <class Visit>
void for_each_code_point(std::string_view text, Visit visit) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  // ICU indexes with 32 bits; nothing this program trims comes near that size.
  const auto length = static_cast<std::int32_t>(
      std::min<std::size_t>(text.size(), std::numeric_limits<std::int32_t>::max()));
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t begin = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    visit(c, static_cast<std::size_t>(begin), static_cast<std::size_t>(i));
  }
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t first = text.size();
  std::size_t last = 0;
  for_each_code_point(text, [&](UChar32 c, std::size_t begin, std::size_t end) {
    if (c >= 0 && u_isUWhiteSpace(c)) return;
    if (first == text.size()) first = begin;
    last = end;
  });
  if (first == text.size()) return text.substr(text.size());
  return text.substr(first, last - first);
}

bool is_valid_utf8(std::string_view text) {
  bool valid = text.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  for_each_code_point(text, [&](UChar32 c, std::size_t, std::size_t) {
    if (c < 0) valid = false;
  });
  return valid;
}

}  // namespace orvn
