#include "sources/prefixed_sha256.hpp"

#include <algorithm>

#include "text/unicode.hpp"

namespace orvn {

std::optional<std::string> prefixed_sha256(std::string text, std::string_view prefix) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.size() != prefix.size() + 64 || !trimmed.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = trimmed.substr(prefix.size());
  const auto is_hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  if (!std::ranges::all_of(digits, is_hex)) return std::nullopt;
  // The digits are lower-cased where they stand and the text cut down to
  // them, so the digest keeps the text's storage.
  const auto start = text.begin() + (digits.data() - text.data());
  std::ranges::transform(start, start + 64, text.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? char(c | 0x20) : c; });
  text.resize(64);
  return text;
}

}  // namespace orvn
