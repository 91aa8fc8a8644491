// Regular expressions on PCRE2 with UTF and UCP: \d, \s, \w and \b follow
// Unicode, and (?i) folds case by Unicode rules. A compiled pattern is
// immutable and may be shared between threads; each search keeps its own
// match state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;

namespace orvn {

class Regex {
 public:
  // The error is PCRE2's description with the offset in the pattern.
  static std::expected<Regex, std::string> compile(std::string_view pattern);

 private:
  friend class RegexMatches;
  struct Free {
    void operator()(pcre2_real_code_8* code) const;
  };
  explicit Regex(pcre2_real_code_8* code) : code_(code) {}
  std::unique_ptr<pcre2_real_code_8, Free> code_;
};

// The matches of one pattern in one subject, left to right and without
// overlap, as in: for (RegexMatches m(re, text); m.next();) use(m.group(1));
// The subject must be well-formed UTF-8 and outlive the object; any other
// subject, or a search that exceeds PCRE2's limits, ends the matches.
class RegexMatches {
 public:
  RegexMatches(const Regex& regex, std::string_view subject);

  bool next();
  // Tries one match that begins exactly at `offset`, for callers that choose
  // where matches may start; next() continues from the end of a match found.
  bool match_at(std::size_t offset);
  // The text of a capture group of the current match; empty when the group
  // took no part in it.
  std::string_view group(std::size_t index) const;
  // Where the current match ends.
  std::size_t end() const;

 private:
  struct Free {
    void operator()(pcre2_real_match_data_8* data) const;
  };
  const Regex& regex_;
  std::string_view subject_;
  int search(std::size_t offset, std::uint32_t options);

  std::unique_ptr<pcre2_real_match_data_8, Free> data_;
  std::size_t offset_ = 0;
  bool after_empty_ = false;
  bool done_ = false;
  bool checked_ = false;
};

}  // namespace orvn
