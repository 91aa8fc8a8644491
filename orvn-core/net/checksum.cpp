/*
 * Hashes the bytes and passes both on unless an expected digest differs.
 */
#include "net/checksum.hpp"

#include "manager/digest.hpp"
#include "text/unicode.hpp"

namespace orvn {

Result<VerifiedBytes> verify_sha256(std::string_view what, std::string bytes,
                                    std::optional<std::string_view> expected) {
  std::string digest = sha256_hex(bytes);
  if (!expected || sha256_equal(*expected, digest)) {
    return VerifiedBytes{std::move(bytes), std::move(digest)};
  }
  // Reached only when `expected` holds a value, so dereferencing it is valid.
  return fail(CoreError::checksum(std::string(what), ascii_lower(*expected), std::move(digest)));
}

}  // namespace orvn
