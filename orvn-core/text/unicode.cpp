/*
 * Checks, decodes and repairs UTF-8, and on that base classifies, trims, splits and case-maps text
 * and converts domain names. Character lookups report ill-formed bytes as kNoChar, trimming and
 * splitting keep them as ordinary characters, and case mapping turns them into U+FFFD;
 * domain_to_ascii refuses them. Sizes pass through icu_length before they reach ICU's 32-bit
 * offsets. The IDNA instance, built on first use, is the only state kept between calls.
 */
#include "text/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/idna.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <limits>
#include <memory>

#include <simdjson.h>

namespace orvn {

namespace {

// U+FFFF is a noncharacter, neither letter, digit nor white space, so callers can classify it
// without a separate test for the end of the text.
constexpr char32_t kNoChar = 0xFFFF;

// The bytes must be unsigned for tests such as s[i] < 0x80: as a signed char, the lead byte 0xC3
// would be negative and pass for ASCII.
const std::uint8_t* bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// ICU indexes with 32 bits; longer texts are looked at in their first 2 GiB.
std::int32_t icu_length(std::string_view text) {
  return static_cast<std::int32_t>(
      std::min<std::size_t>(text.size(), std::numeric_limits<std::int32_t>::max()));
}

char32_t as_char(UChar32 c) { return c < 0 ? kNoChar : static_cast<char32_t>(c); }

// Only called on text already found ill-formed, to name where.
std::size_t first_invalid_utf8(std::string_view text) {
  const std::uint8_t* s = bytes(text);
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII, the bulk of every document this reads, 32 bytes at a time.
    if (i + 32 <= text.size()) {
      std::uint64_t words[4];
      std::memcpy(words, s + i, 32);
      // A byte outside ASCII has its top bit set, and the OR keeps that bit from whichever word
      // holds it. Such a block is then walked by single characters.
      if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080u) == 0) {
        i += 32;
        continue;
      }
    }
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    // Four bytes hold the longest UTF-8 sequence. Decoding relative to s + i keeps ICU's index
    // small, so this scan also works past 2 GiB.
    const std::size_t window = std::min<std::size_t>(text.size() - i, 4);
    std::int32_t j = 0;
    UChar32 c = 0;
    U8_NEXT(s + i, j, static_cast<std::int32_t>(window), c);
    // Only j has moved, so i still names the first byte of the bad sequence.
    if (c < 0) return i;
    i += static_cast<std::size_t>(j);
  }
  return std::string_view::npos;
}

}  // namespace

// Nearly every document is well-formed, which simdjson's vectorised check
// settles several times faster than the scan that finds the bad byte.
std::size_t find_invalid_utf8(std::string_view text) {
  if (simdjson::validate_utf8(text.data(), text.size())) return std::string_view::npos;
  return first_invalid_utf8(text);
}

bool is_valid_utf8(std::string_view text) {
  return find_invalid_utf8(text) == std::string_view::npos;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // For example U+20AC gives E2 (0xE0 | 2), 82 (0x80 | 2) and AC (0x80 | 0x2C).
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const std::int32_t length = icu_length(text);
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t begin = i;
    UChar32 c = 0;
    // Even on a bad sequence U8_NEXT moves i by at least one byte, so the loop ends. A truncated
    // character gives one replacement: 61 E2 82 62 becomes "a", U+FFFD, "b". One bad byte becomes
    // three, so the result can outgrow the reserved size.
    U8_NEXT(bytes(text), i, length, c);
    if (c < 0) out += "\xEF\xBF\xBD";
    else out.append(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(i - begin)));
  }
  return out;
}

bool is_letter_or_digit(char32_t c) { return u_isalnum(static_cast<UChar32>(c)) != 0; }

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

// A position inside a character gives kNoChar: at 1 in "é" (C3 A9), the byte before is a lead byte
// without its trail.
char32_t char_before(std::string_view text, std::size_t pos) {
  if (pos == 0 || pos > text.size()) return kNoChar;
  auto i = static_cast<std::int32_t>(std::min<std::size_t>(pos, icu_length(text)));
  UChar32 c = 0;
  U8_PREV(bytes(text), 0, i, c);
  return as_char(c);
}

char32_t char_at(std::string_view text, std::size_t pos) {
  const std::int32_t length = icu_length(text);
  if (pos >= static_cast<std::size_t>(length)) return kNoChar;
  auto i = static_cast<std::int32_t>(pos);
  UChar32 c = 0;
  U8_NEXT(bytes(text), i, length, c);
  return as_char(c);
}

std::string_view trim_unicode_white_space(std::string_view text) {
  const std::int32_t length = icu_length(text);
  std::int32_t begin = 0;
  while (begin < length) {
    if (static_cast<unsigned char>(text[begin]) < 0x80) {
      if (!is_ascii_white_space(text[begin])) break;
      ++begin;
      continue;
    }
    // Decoding advances a copy, so begin stays in front of the first character that is not white
    // space.
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes(text), next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  // In text that is all white space begin has already reached length, so this loop is skipped and
  // the result is empty.
  while (end > begin) {
    if (static_cast<unsigned char>(text[end - 1]) < 0x80) {
      if (!is_ascii_white_space(text[end - 1])) break;
      --end;
      continue;
    }
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes(text), begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// An ill-formed sequence is not white space and still moves the offset forward, which
// for_each_word relies on to finish. The offset must lie below icu_length(text), the same limit
// that loop uses.
std::size_t detail::char_end(std::string_view text, std::size_t i, bool& white_space) {
  auto at = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(bytes(text), at, icu_length(text), c);
  white_space = c >= 0 && u_isUWhiteSpace(c);
  return static_cast<std::size_t>(at);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  for_each_word(text, [&](std::string_view word) { words.push_back(word); });
  return words;
}

// Safe on UTF-8, because the bytes of a multi-byte character are all 0x80 or above and cannot fall
// within A-Z.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Both views know their size, so different lengths compare unequal before a character is read.
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

namespace {

using Utf8CaseMapping = void (*)(const char*, std::uint32_t, icu::StringPiece, icu::ByteSink&,
                                 icu::Edits*, UErrorCode&);

// The root locale's full mapping: no language's tailoring, and one character
// may become several (ß upper-cases to SS).
std::string map_case(std::string_view text, Utf8CaseMapping mapping,
                     std::string (*ascii)(std::string_view)) {
  // Plain ASCII maps the same under the full mapping, without ICU.
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return ascii(text);
  }
  // Repairing first leaves ICU only well-formed input, and gives the text returned if the mapping
  // fails.
  const std::string input = replace_invalid_utf8(text);
  std::string out;
  out.reserve(input.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  mapping("", 0, icu::StringPiece(input.data(), icu_length(input)), sink, nullptr, status);
  // Well-formed input leaves nothing to fail on but memory; keep the text then.
  if (U_FAILURE(status)) return input;
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  return map_case(text, &icu::CaseMap::utf8ToLower, &ascii_lower);
}

std::string unicode_upper(std::string_view text) {
  return map_case(text, &icu::CaseMap::utf8ToUpper, [](std::string_view ascii) {
    std::string out(ascii);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  });
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // The URL standard checks neither hyphen placement nor DNS lengths.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                     UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                     UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  // Initialised once, even with concurrent first calls. A failure is kept as null, and every later
  // call then returns nothing.
  static const std::unique_ptr<const icu::IDNA> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<const icu::IDNA> made(icu::IDNA::createUTS46Instance(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, status));
    return U_SUCCESS(status) ? std::move(made) : nullptr;
  }();
  // The size test refuses a domain that icu_length would shorten, rather than converting only its
  // beginning.
  if (!idna || !is_valid_utf8(domain) || domain.size() > static_cast<std::size_t>(icu_length(domain))) {
    return std::nullopt;
  }
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  icu::IDNAInfo info;
  UErrorCode status = U_ZERO_ERROR;
  idna->nameToASCII_UTF8(icu::StringPiece(domain.data(), icu_length(domain)), sink, info, status);
  // ICU reports faults of the name in info, not in status, so both are tested. "a..b" raises only
  // the empty-label error, which is masked out, and is accepted.
  if (U_FAILURE(status) || (info.getErrors() & ~kIgnored) != 0) return std::nullopt;
  return out;
}

}  // namespace orvn
