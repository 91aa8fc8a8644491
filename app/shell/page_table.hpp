// The pages as the program carries them: every file of the page folder,
// Brotli-compressed, in a table generated at build time (orvn-pack-pages),
// together with the pieces of the content-security policy.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace orvn::shell {

struct PageFile {
  std::string_view path;  // inside the page folder, beginning with "/"
  std::string_view mime;
  std::string_view brotli;
  std::size_t size;  // of the file itself
};

// Sorted by path.
std::span<const PageFile> page_files();
// The configured directives, in their order.
std::span<const std::string_view> policy_directives();
// One "'sha256-…'" source per page script, sorted.
std::span<const std::string_view> script_hashes();

const PageFile* find_page(std::string_view path);

// The file's bytes; an error text when the stored data does not unpack to
// exactly its recorded size.
std::expected<std::string, std::string> unpack(const PageFile& file);

// The policy sent with every HTML page: the directives, then a script-src
// of 'self' and the script hashes.
std::string page_policy();

}  // namespace orvn::shell
