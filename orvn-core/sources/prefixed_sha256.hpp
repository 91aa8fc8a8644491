// Sources publish SHA-256 digests behind a marker of their own ("1220" of a
// multihash, "sha256:"); this turns such a text into the 64 lower-case hex
// digits the catalog keeps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvn {

// The digits when `text`, without surrounding white space, is exactly
// `prefix` and 64 hex digits of either case; none otherwise. The digest
// reuses the text's storage: pass it moved when it is not needed afterwards.
std::optional<std::string> prefixed_sha256(std::string text, std::string_view prefix);

}  // namespace orvn
