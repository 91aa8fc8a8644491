#define PCRE2_CODE_UNIT_WIDTH 8
#include "text/regex.hpp"

#include <pcre2.h>

#include <fmt/format.h>

namespace orvn {

void Regex::Free::operator()(pcre2_code* code) const { pcre2_code_free(code); }
void RegexMatches::Free::operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  // Line ends are LF alone, whatever PCRE2 was built with, so (?m)$ stops
  // before "\n" and a "\r" before it is ordinary white space.
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
      pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
  if (!context) return std::unexpected(std::string("out of memory"));
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP, &error, &error_offset, context.get());
  if (!code) {
    PCRE2_UCHAR text[256];
    pcre2_get_error_message(error, text, sizeof text);
    return std::unexpected(
        fmt::format("{} at offset {} of the pattern", reinterpret_cast<const char*>(text),
                    error_offset));
  }
  return Regex(code);
}

RegexMatches::RegexMatches(const Regex& regex, std::string_view subject)
    : regex_(regex),
      subject_(subject),
      data_(pcre2_match_data_create_from_pattern(regex.code_.get(), nullptr)) {
  done_ = !data_;
}

// The subject's UTF-8 is checked on the first search only.
int RegexMatches::search(std::size_t offset, std::uint32_t options) {
  if (checked_) options |= PCRE2_NO_UTF_CHECK;
  const int rc = pcre2_match(regex_.code_.get(), reinterpret_cast<PCRE2_SPTR>(subject_.data()),
                             subject_.size(), offset, options, data_.get(), nullptr);
  if (rc >= 0 || rc == PCRE2_ERROR_NOMATCH) checked_ = true;
  // \K in a lookbehind can end a match before its start; such a match ends the matches.
  if (rc >= 0) {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_.get());
    if (ovector[1] < ovector[0]) return PCRE2_ERROR_BADOFFSET;
    offset_ = ovector[1];
    after_empty_ = ovector[0] == ovector[1];
  }
  return rc;
}

bool RegexMatches::next() {
  while (!done_) {
    // After an empty match the same place may still start a non-empty one;
    // only when it does not does the search move on by one character.
    const std::uint32_t options = after_empty_ ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0;
    const int rc = search(offset_, options);
    if (rc >= 0) return true;
    if (rc != PCRE2_ERROR_NOMATCH || !after_empty_ || offset_ >= subject_.size()) {
      done_ = true;
      break;
    }
    after_empty_ = false;
    ++offset_;
    while (offset_ < subject_.size() && (subject_[offset_] & 0xC0) == 0x80) ++offset_;
  }
  return false;
}

bool RegexMatches::match_at(std::size_t offset) {
  if (done_ || offset > subject_.size()) return false;
  return search(offset, PCRE2_ANCHORED) >= 0;
}

std::size_t RegexMatches::end() const {
  return data_ ? pcre2_get_ovector_pointer(data_.get())[1] : 0;
}

std::string_view RegexMatches::group(std::size_t index) const {
  if (!data_ || index >= pcre2_get_ovector_count(data_.get())) return {};
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_.get());
  const PCRE2_SIZE start = ovector[2 * index];
  const PCRE2_SIZE end = ovector[2 * index + 1];
  if (start == PCRE2_UNSET || end < start) return {};
  return subject_.substr(start, end - start);
}

}  // namespace orvn
