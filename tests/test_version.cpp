/*
 * Pins down how version strings are split into parts and how the results are ordered. The first
 * test feeds raw strings to parse_version and checks the three fields of the Version it returns;
 * the others compare parsed versions, so they rest on the splitting checked first. Expectations
 * sit in tables, and a failing row prints its input.
 */
#include <gtest/gtest.h>

#include <limits>

#include "manager/version.hpp"

using orvn::compare_versions;
using orvn::parse_version;
using orvn::Version;
using orvn::VersionPart;

namespace {

// Number parts stop at this ceiling instead of wrapping: 18446744073709551615 and a longer run of
// nines both give it.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

VersionPart num(std::uint64_t n) { return VersionPart{n}; }
VersionPart txt(const char* s) { return VersionPart{std::string(s)}; }

}  // namespace

TEST(ParseVersion, TextPartsAndLeadingNumbers) {
  struct Case {
    std::string input;
    // Loses outer white space and a "v" before a digit, but keeps case and zeros, as in "007".
    std::string text;
    // Parts split at separators and where digits meet letters, and text is lower-cased: "1.0-RC1"
    // gives 1, 0, "rc", 1.
    std::vector<VersionPart> parts;
    // Holds just the numbers before the first text part, so "1.0rc1" gives {1, 0} and "V.1" gives
    // none.
    std::vector<std::uint64_t> numbers;
  };
  const Case cases[] = {
      {" \t1.0.2\n", "1.0.2", {num(1), num(0), num(2)}, {1, 0, 2}},
      {"\u00a0\u30001.0\u2028", "1.0", {num(1), num(0)}, {1, 0}},  // Unicode white space
      {"v1.0", "1.0", {num(1), num(0)}, {1, 0}},
      {"V1", "1", {num(1)}, {1}},
      {"1.0rc1", "1.0rc1", {num(1), num(0), txt("rc"), num(1)}, {1, 0}},
      {"1.0-RC1", "1.0-RC1", {num(1), num(0), txt("rc"), num(1)}, {1, 0}},
      // "v" stays unless a digit follows it.
      {"v", "v", {txt("v")}, {}},
      {"vbeta", "vbeta", {txt("vbeta")}, {}},
      {"V.1", "V.1", {txt("v"), num(1)}, {}},
      {"version 2", "version 2", {txt("version"), num(2)}, {}},
      // Non-ASCII letters only separate.
      {"1.0\u03b2", "1.0\u03b2", {num(1), num(0)}, {1, 0}},
      {"2.0\u00e9x", "2.0\u00e9x", {num(2), num(0), txt("x")}, {2, 0}},
      {"", "", {}, {}},
      {"...", "...", {}, {}},
      {"1.99999999999999999999999999", "1.99999999999999999999999999", {num(1), num(kMax)}, {1, kMax}},
      {"1.18446744073709551615", "1.18446744073709551615", {num(1), num(kMax)}, {1, kMax}},
      {"007", "007", {num(7)}, {7}},
  };
  for (const auto& c : cases) {
    const Version v = parse_version(c.input);
    EXPECT_EQ(v.text, c.text) << c.input;
    EXPECT_EQ(v.parts, c.parts) << c.input;
    EXPECT_EQ(v.numbers, c.numbers) << c.input;
  }
}

TEST(CompareVersions, EqualTexts) {
  // Missing parts count as zero, which makes "1" equal "1.0.0" and "" equal "0.0.0". In the last
  // group both second parts hit the ceiling.
  const std::vector<std::vector<std::string>> groups = {
      {"1.0", "1.0.0", "1", "v1.0", "V1", "1-0", "1_0", " 1.0 ", "1.0\u03b2", "01.00"},
      {"1.0-RC1", "1.0-rc1", "1.0rc1"},
      {"", "...", "0", "0.0.0"},
      {"1.99999999999999999999999999", "1.18446744073709551615"},
  };
  for (const auto& group : groups) {
    for (const auto& a : group) {
      for (const auto& b : group) {
        EXPECT_EQ(compare_versions(parse_version(a), parse_version(b)), std::strong_ordering::equal)
            << "'" << a << "' vs '" << b << "'";
      }
    }
  }
}

// Each list is strictly ascending; every pair is checked both ways, so the
// order is also seen to be antisymmetric and transitive over the list.
TEST(CompareVersions, AscendingChains) {
  // A text part ranks below a number and below a missing part, so "1.0rc1" comes before "1.0"
  // although it is longer.
  const std::vector<std::vector<std::string>> chains = {
      {"1.0-alpha", "1.0-beta", "1.0-rc", "1.0", "1.0.1"},
      {"1.0.beta", "1.0"},
      {"1.0rc1", "1.0"},
      {"1.0a", "1.0.1"},
      {"1.9", "1.10"},
      {"2.0-beta", "2.0-beta.2", "2.0"},
      {"7.x", "7.0"},
      {"V.1", "1"},
      {"", "0.1"},
      {"1.0-a", "1.0-ab", "1.0-b"},  // a text is below any text it begins
      {"1.18446744073709551614", "1.99999999999999999999999999"},
      {"version 2", "0"},
  };
  for (const auto& chain : chains) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
      for (std::size_t j = 0; j < chain.size(); ++j) {
        // Positions in an ascending list order as their entries do: 0 against 2 expects less, 1
        // against 1 equal.
        const auto expected = i <=> j;
        EXPECT_EQ(compare_versions(parse_version(chain[i]), parse_version(chain[j])), expected)
            << "'" << chain[i] << "' vs '" << chain[j] << "'";
      }
    }
  }
}

TEST(CompareVersions, OperatorsFollowTheOrder) {
  const Version a = parse_version("1.0");
  const Version b = parse_version("1.0.0");
  const Version c = parse_version("1.0.1");
  EXPECT_TRUE(a == b);  // although their texts differ
  EXPECT_NE(a.text, b.text);
  EXPECT_TRUE(a < c);
  EXPECT_TRUE(c > b);
  EXPECT_TRUE(a <= b && a >= b);
  EXPECT_FALSE(a != b);
}
