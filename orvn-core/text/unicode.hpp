// Unicode character classes and case mapping for UTF-8 text, on ICU. Bytes
// that are not well-formed UTF-8 count as characters of no class.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvn {

// A letter (general category L) or a decimal digit (Nd).
bool is_letter_or_digit(char32_t c);
// The White_Space property.
bool is_white_space(char32_t c);

// The character that ends right before byte `pos`, and the one that starts at
// `pos`; U+FFFF (no class) at either end of the text or on malformed bytes.
char32_t char_before(std::string_view text, std::size_t pos);
char32_t char_at(std::string_view text, std::size_t pos);

// `text` without Unicode white space at either end. Only the ends are
// looked at, so trimming a long text costs little; ill-formed bytes count
// as ordinary characters.
std::string_view trim_unicode_white_space(std::string_view text);

// The words of `text` between runs of Unicode white space, in order; never
// an empty word.
std::vector<std::string_view> split_white_space(std::string_view text);
// The same words handed to `on_word` one by one, without making a list.
template <class OnWord>
void for_each_word(std::string_view text, OnWord&& on_word);

// The white space of ASCII (blank, tab, line feed, vertical tab, form
// feed, carriage return): all there is of it below 0x80.
inline bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The offset of the first byte that does not belong to well-formed UTF-8, or
// npos when the whole text is well-formed.
std::size_t find_invalid_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of `c`; the caller hands in a code point, so no
// check is made.
void append_utf8(std::string& out, char32_t c);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

// Only A-Z change; every other byte stays.
std::string ascii_lower(std::string_view text);
// Whether `a` and `b` are equal with A-Z taken as a-z; no copy is made.
bool ascii_iequal(std::string_view a, std::string_view b);
// The full Unicode lower-case mapping (not locale-tailored); ill-formed
// bytes come out as U+FFFD.
std::string unicode_lower(std::string_view text);
// The full Unicode upper-case mapping, likewise: "ß" becomes "SS".
std::string unicode_upper(std::string_view text);

// A domain name in the ASCII form that goes on the wire, as the URL standard
// makes it (UTS #46, non-transitional): letters lower-cased, international
// labels as punycode. Nothing when the name is not a valid domain.
std::optional<std::string> domain_to_ascii(std::string_view domain);

namespace detail {
// For the character that starts at byte `i` (not ASCII): the byte after it,
// and whether it is white space.
std::size_t char_end(std::string_view text, std::size_t i, bool& white_space);
}  // namespace detail

template <class OnWord>
void for_each_word(std::string_view text, OnWord&& on_word) {
  // ICU indexes with 32 bits: longer texts are looked at in their first 2 GiB.
  const std::size_t length =
      std::min<std::size_t>(text.size(), std::numeric_limits<std::int32_t>::max());
  std::size_t i = 0;
  std::size_t word_start = std::string_view::npos;
  while (i < length) {
    const std::size_t begin = i;
    bool space = false;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      space = is_ascii_white_space(text[i]);
      ++i;
    } else {
      i = detail::char_end(text, i, space);
    }
    if (space && word_start != std::string_view::npos) {
      on_word(text.substr(word_start, begin - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = begin;
    }
  }
  if (word_start != std::string_view::npos) on_word(text.substr(word_start, length - word_start));
}

}  // namespace orvn
