/*
 * Tests a path's native bytes for valid UTF-8 and builds the matching refusal.
 */
#include "manager/path_json.hpp"

#include "text/unicode.hpp"

namespace orvn {

bool path_is_valid_text(const std::filesystem::path& path) { return is_valid_utf8(path.native()); }

CoreError invalid_path_text_error() {
  return CoreError::other("path contains invalid UTF-8 characters");
}

}  // namespace orvn
