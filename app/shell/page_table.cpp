/*
 * Finds pages in the table from page_files(), unpacks them with Brotli and joins the text of the
 * Content-Security-Policy.
 */
#include "shell/page_table.hpp"

#include <algorithm>

#include <brotli/decode.h>

namespace orvn::shell {

const PageFile* find_page(std::string_view path) {
  const auto files = page_files();
  // The binary search needs the table sorted by path. It stops at the first path not less than the
  // wanted one, so the match must still be checked.
  const auto it = std::ranges::lower_bound(files, path, {}, &PageFile::path);
  return it != files.end() && it->path == path ? &*it : nullptr;
}

std::expected<std::string, std::string> unpack(const PageFile& file) {
  std::string bytes(file.size, '\0');
  std::size_t size = bytes.size();
  const auto result = BrotliDecoderDecompress(file.brotli.size(),
                                              reinterpret_cast<const std::uint8_t*>(file.brotli.data()),
                                              &size, reinterpret_cast<std::uint8_t*>(bytes.data()));
  // Data longer than the recorded size fails in the decoder, as the buffer is full; shorter data
  // shows only in the size.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.size) {
    return std::unexpected("the stored page " + std::string(file.path) + " is damaged");
  }
  return bytes;
}

std::string page_policy() {
  std::string policy;
  for (std::string_view directive : policy_directives()) {
    policy.append(directive).append("; ");
  }
  policy += "script-src 'self'";
  // Hashes are added as they stand, so each must already have the quoted form that the policy
  // syntax wants.
  for (std::string_view hash : script_hashes()) policy.append(" ").append(hash);
  return policy;
}

}  // namespace orvn::shell
