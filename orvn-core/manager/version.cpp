/*
 * Turns a version text into number and letter parts and orders two such lists. parse_version trims
 * the text, drops a leading v, splits the rest and copies out the leading numbers;
 * compare_versions walks both part lists and stops at the first difference.
 */
#include "manager/version.hpp"

#include <algorithm>
#include <limits>

#include "text/unicode.hpp"

namespace orvn {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The digit is required, so "v1.2" becomes "1.2" while "vista" and a lone "v" stay whole.
std::string_view strip_v(std::string_view text) {
  if (text.size() >= 2 && (text[0] == 'v' || text[0] == 'V') && is_digit(text[1])) {
    return text.substr(1);
  }
  return text;
}

std::uint64_t saturating_value(std::string_view digits) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the sum below cannot wrap. With 1844674407370955161 so far, a
    // 5 still fits exactly and a 6 returns kMax; numbers beyond the cap compare equal.
    if (value > (kMax - digit) / 10) return kMax;
    value = value * 10 + digit;
  }
  return value;
}

// Needs a non-empty run of one kind, as for_each_run delivers, so the first character decides for
// the whole run.
VersionPart make_part(std::string_view run) {
  if (is_digit(run.front())) return saturating_value(run);
  std::string lower(run);
  std::ranges::transform(lower, lower.begin(), to_lower);
  return lower;
}

// Runs of digits and runs of letters; every other byte (punctuation, blanks,
// any byte of a non-ASCII character) only separates.
template <typename OnRun>
void for_each_run(std::string_view text, OnRun on_run) {
  std::size_t start = 0;
  auto end_run = [&](std::size_t end) {
    // Neighbouring, leading and trailing separators leave an empty run, which is not reported.
    if (end > start) on_run(text.substr(start, end - start));
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!is_digit(c) && !is_letter(c)) {
      end_run(i);
      start = i + 1;
    } else if (i > start && is_digit(c) != is_digit(text[i - 1])) {
      // A digit meets a letter: "1.0rc2" gives 1, 0, rc, 2. The test i > start ensures the
      // previous byte belongs to this run and is not a separator.
      end_run(i);
      start = i;
    }
  }
  // The last run has no separator after it to end it.
  end_run(text.size());
}

// Every catalog release parses its version, so the parts are counted first
// and each vector is allocated once at its final size.
std::vector<VersionPart> split_parts(std::string_view text) {
  std::size_t count = 0;
  for_each_run(text, [&](std::string_view) { ++count; });
  std::vector<VersionPart> parts;
  parts.reserve(count);
  for_each_run(text, [&](std::string_view run) { parts.push_back(make_part(run)); });
  return parts;
}

std::vector<std::uint64_t> leading_numbers(const std::vector<VersionPart>& parts) {
  // Stops at the first text part, so 1.2rc3 yields 1 and 2 but not 3.
  const auto text_part = std::ranges::find_if_not(
      parts, [](const VersionPart& part) { return std::holds_alternative<std::uint64_t>(part); });
  std::vector<std::uint64_t> numbers;
  numbers.reserve(static_cast<std::size_t>(text_part - parts.begin()));
  for (auto part = parts.begin(); part != text_part; ++part) {
    numbers.push_back(std::get<std::uint64_t>(*part));
  }
  return numbers;
}

// A missing part counts as the number 0 against a number, and ranks above a
// text, so 1.0 equals 1 and 1.0.beta stays below 1.0.
std::strong_ordering compare_with_missing(const VersionPart& present) {
  if (const auto* value = std::get_if<std::uint64_t>(&present)) return *value <=> 0u;
  return std::strong_ordering::less;
}

std::strong_ordering compare_parts(const VersionPart& a, const VersionPart& b) {
  const auto* na = std::get_if<std::uint64_t>(&a);
  const auto* nb = std::get_if<std::uint64_t>(&b);
  if (na && nb) return *na <=> *nb;
  // A number outranks text at the same position: 1.0.1 is above 1.0.beta.
  if (na) return std::strong_ordering::greater;
  if (nb) return std::strong_ordering::less;
  // Byte order is alphabetical here because make_part lower-cased both: alpha < beta < rc.
  return std::string_view(std::get<std::string>(a)) <=> std::string_view(std::get<std::string>(b));
}

}  // namespace

Version parse_version(std::string_view input) {
  Version v;
  v.text = std::string(strip_v(trim_unicode_white_space(input)));
  v.parts = split_parts(v.text);
  v.numbers = leading_numbers(v.parts);
  return v;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  const std::size_t n = std::max(a.parts.size(), b.parts.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::strong_ordering order = std::strong_ordering::equal;
    // The helper answers from the side of the part that exists, here b, so 0 <=> reverses it: for
    // 1.0 against 1.0rc1 it says less for rc, which makes a greater.
    if (i >= a.parts.size()) order = 0 <=> compare_with_missing(b.parts[i]);
    else if (i >= b.parts.size()) order = compare_with_missing(a.parts[i]);
    else order = compare_parts(a.parts[i], b.parts[i]);
    if (order != 0) return order;
  }
  return std::strong_ordering::equal;
}

}  // namespace orvn
