// Version texts of every source (REAPER, catalog releases, ReaPack packages,
// script headers, our own builds) are parsed once and ordered one way.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvn {

// A run of ASCII digits (its value, capped at the largest 64-bit value) or a
// run of ASCII letters (lower-cased).
using VersionPart = std::variant<std::uint64_t, std::string>;

struct Version {
  // The input without surrounding white space and without a "v" that stands
  // right before a digit.
  std::string text;
  std::vector<VersionPart> parts;
  // The leading number parts, up to the first text part.
  std::vector<std::uint64_t> numbers;
};

// Never fails: every text, the empty one included, is a version.
Version parse_version(std::string_view text);

// The one total order of versions. Trailing zero numbers change nothing, a
// trailing text part ranks below the plain version (1.0rc1 < 1.0), and a
// number ranks above any text. Reads only `parts` and allocates nothing.
std::strong_ordering compare_versions(const Version& a, const Version& b);

// Equality follows the order, so 1.0 == 1.0.0 although their texts differ.
inline bool operator==(const Version& a, const Version& b) { return compare_versions(a, b) == 0; }
inline std::strong_ordering operator<=>(const Version& a, const Version& b) {
  return compare_versions(a, b);
}

}  // namespace orvn
