// The version resource of a Windows executable image (PE32 or PE32+), read
// from the file's bytes on any system. Every offset and length in the file
// is checked against the bytes at hand; a file that does not hold together
// gives nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvn {

struct PeStringTable {
  // Eight hexadecimal digits: the language and the code page, as written in the file.
  std::string name;
  std::vector<std::pair<std::string, std::string>> strings;
};

struct PeVersionInfo {
  // (language, code page), in the order of the resource's translation list.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> translations;
  std::vector<PeStringTable> string_tables;
  // Major, minor, patch, build.
  std::optional<std::array<std::uint16_t, 4>> fixed_product_version;

  // The string `key` of the table for one translation, if there is one.
  std::optional<std::string> string_value(std::pair<std::uint16_t, std::uint16_t> translation,
                                          std::string_view key) const;
};

std::optional<PeVersionInfo> read_pe_version(std::span<const std::uint8_t> image);

}  // namespace orvn
