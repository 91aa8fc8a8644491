// UTF-16 text as Windows stores it (registry values, version resources).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvn {

// The little-endian code units of `bytes`; a trailing odd byte is dropped.
std::u16string utf16le_units(std::span<const std::uint8_t> bytes);

// UTF-8 for UTF-16 code units; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);

}  // namespace orvn
