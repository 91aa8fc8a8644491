// The shared Unicode and regular-expression helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/regex.hpp"
#include "text/unicode.hpp"

namespace orvn {
namespace {

// Checks UTF-8 validation and repair, case mapping, white space and the regular-expression wrapper
// against literal byte strings. The Unicode helpers are called directly, while regex matches are
// gathered by all_matches, which compiles a pattern, walks the matches and copies one capture
// group of each. A pattern that does not compile is recorded as a failed expectation and gives an
// empty list, so the caller can go on. Positions are byte offsets, not character counts.
std::vector<std::string> all_matches(std::string_view pattern, std::string_view subject,
                                     std::size_t group = 0) {
  auto regex = Regex::compile(pattern);
  EXPECT_TRUE(regex) << regex.error();
  std::vector<std::string> out;
  if (!regex) return out;
  for (RegexMatches m(*regex, subject); m.next();) out.emplace_back(m.group(group));
  return out;
}

TEST(Text, Utf8ValidityAndRepair) {
  EXPECT_EQ(find_invalid_utf8("plain ascii text, long enough for whole words"), std::string_view::npos);
  EXPECT_EQ(find_invalid_utf8("caf\xC3\xA9 \xF0\x9F\x8E\xB5"), std::string_view::npos);
  EXPECT_EQ(find_invalid_utf8("0123456789\xC3"), 10u);
  EXPECT_EQ(find_invalid_utf8("ab\xED\xA0\x80"), 2u);  // an encoded surrogate
  // 40 + 2 + 40 bytes stand before the stray continuation byte, so the answer is 82: the letter in
  // the middle counts as two bytes and must not stop the scan.
  EXPECT_EQ(find_invalid_utf8(std::string(40, 'a') + "\xC3\xA9" + std::string(40, 'b') + "\x80"), 82u);
  // A sequence cut off after two of its three bytes gives one U+FFFD, not one for each byte.
  EXPECT_EQ(replace_invalid_utf8("a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  // The vectorised check and the scan that names the position agree on
  // every class of sequence, past the scan's 32-byte ASCII steps too.
  const std::pair<std::string, std::size_t> kCases[] = {
      {"x\xC0\x80", 1},              // overlong NUL
      {"x\xE0\x80\xAF", 1},          // overlong '/'
      {"x\xF4\x90\x80\x80", 1},      // past U+10FFFF
      {"x\xF8\x88\x80\x80\x80", 1},  // five bytes
      {"x\xEF\xBF\xBE\xF4\x8F\xBF\xBF", std::string_view::npos},  // noncharacters are well-formed
  };
  for (const auto& [text, position] : kCases) {
    // Seventy letters fill two 32-byte steps and six bytes more, so a fault at 1 in the bare text
    // must be reported at 71 here.
    const std::string padded = std::string(70, 'a') + text;
    EXPECT_EQ(find_invalid_utf8(text), position) << text;
    EXPECT_EQ(find_invalid_utf8(padded),
              position == std::string_view::npos ? position : position + 70)
        << text;
  }
}

TEST(Text, CaseAndWhiteSpace) {
  EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\xA9 ABC"), "\xC3\x89t\xC3\xA9 abc");
  EXPECT_EQ(unicode_lower("\xC3\x89T\xC3\xA9 \xCE\xA3"), "\xC3\xA9t\xC3\xA9 \xCF\x83");
  EXPECT_EQ(unicode_lower("A\xFF"), "a\xEF\xBF\xBD");
  // Full mapping in the root locale: one letter may become two, and the
  // Turkish dotless i stays out of it.
  EXPECT_EQ(unicode_upper("stra\xC3\x9F" "e \xC3\xA9 i"), "STRASSE \xC3\x89 I");
  EXPECT_EQ(unicode_upper("a\xFF"), "A\xEF\xBF\xBD");
  EXPECT_EQ(split_white_space("\xE2\x80\x83 a\tb\xC2\xA0\xC2\xA0" "c "),
            (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(split_white_space(" \n ").empty());
  EXPECT_EQ(trim_unicode_white_space("\xC2\xA0\t a \xE3\x80\x80" "b\r\n\xE2\x80\xA9"), "a \xE3\x80\x80" "b");
  EXPECT_EQ(trim_unicode_white_space(" \xFF x\xC2 "), "\xFF x\xC2");
  EXPECT_EQ(trim_unicode_white_space(" \x1F "), "\x1F");
  EXPECT_EQ(trim_unicode_white_space("\xC2\x85\xC2\xA0"), "");
  EXPECT_TRUE(is_letter_or_digit(U'\u00E9'));
  EXPECT_TRUE(is_letter_or_digit(U'\u0663'));
  EXPECT_FALSE(is_letter_or_digit(U'_'));
  EXPECT_EQ(char_before("a\xC3\xA9", 3), U'\u00E9');
  EXPECT_EQ(char_at("a\xC3\xA9", 1), U'\u00E9');
  // At either end of the text there is no character, and what comes back must not count as a
  // letter or digit.
  EXPECT_FALSE(is_letter_or_digit(char_before("abc", 0)));
  EXPECT_FALSE(is_letter_or_digit(char_at("abc", 3)));
}

TEST(Text, RegexClassesFollowUnicode) {
  EXPECT_EQ(all_matches(R"(\d+)", "7\xD9\xA3 x 12"), (std::vector<std::string>{"7\xD9\xA3", "12"}));
  EXPECT_EQ(all_matches(R"(\bsws\b)", "\xC3\xA9sws sws"), std::vector<std::string>{"sws"});
  // Ignoring case pairs single letters only, so the sharp s does not match the two letters SS.
  EXPECT_EQ(all_matches(R"((?i)stra\x{DF}e)", "STRASSE stra\xC3\x9F" "e"),
            std::vector<std::string>{"stra\xC3\x9F" "e"});
  EXPECT_EQ(all_matches(R"((?m)^(\w+)\s*$)", "one\r\ntwo\n", 1),
            (std::vector<std::string>{"one", "two"}));
}

TEST(Text, RegexIteratesPastEmptyMatches) {
  // An empty match moves on by a whole character: the matches start at bytes 0, 1, 3 and 4, never
  // at 2, inside the two-byte letter.
  EXPECT_EQ(all_matches("x*", "a\xC3\xA9x"), (std::vector<std::string>{"", "", "x", ""}));
  // The second match is b, where group 1 took no part; such a group reads as empty text.
  EXPECT_EQ(all_matches("(a)|b", "ab", 1), (std::vector<std::string>{"a", ""}));
}

TEST(Text, RegexCompileErrorsAndBadSubjects) {
  EXPECT_EQ(Regex::compile("a(").error(), "missing closing parenthesis at offset 2 of the pattern");
  EXPECT_TRUE(all_matches("a", "a\xFF").empty());
}

}  // namespace
}  // namespace orvn
