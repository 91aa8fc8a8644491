// Paths inside records are stored as JSON texts. Our JSON writer replaces
// bytes that are not UTF-8 instead of failing, which would store a path that
// names another file; writers of path records check first.
#pragma once

#include <filesystem>
#include <string_view>

#include "json/codec.hpp"
#include "manager/error.hpp"

namespace orvn {

bool path_is_valid_text(const std::filesystem::path& path);

// The refusal for a path that cannot be written as text.
CoreError invalid_path_text_error();

}  // namespace orvn

namespace orvn::json {

template <>
struct Codec<std::filesystem::path> {
  static constexpr std::string_view expected = "a string";
  static Read<std::filesystem::path> read(const Value& v) {
    if (!v.is_string()) return invalid_type(v, expected);
    return std::filesystem::path(v.string);
  }
  static Out write(const std::filesystem::path& p) { return p.native(); }
};

}  // namespace orvn::json
