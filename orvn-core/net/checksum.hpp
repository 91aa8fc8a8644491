// The check of downloaded bytes against a published SHA-256.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "manager/error.hpp"

namespace orvn {

struct VerifiedBytes {
  std::string bytes;
  std::string sha256;
};

// Passes without an expected digest, or with one that matches in either
// letter case; otherwise Checksum naming `what`, and the bytes are released.
Result<VerifiedBytes> verify_sha256(std::string_view what, std::string bytes,
                                    std::optional<std::string_view> expected);

}  // namespace orvn
