// Digests in lower-case hexadecimal: SHA-256 for downloads, installed files
// and ids; SHA-1 where an outside format names it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "manager/error.hpp"

namespace orvn {

std::string sha256_hex(std::string_view bytes);

// SHA-256 of bytes that arrive in pieces, for callers that copy a file and
// hash it in the same pass.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view bytes);
  std::string hex();

 private:
  struct Ctx;
  Ctx* ctx_;
};
std::string sha1_hex(std::string_view bytes);

// Reads the file in pieces, so archives of any size cost a fixed amount of memory.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);
// The same for a file already open; `path` names it in errors.
Result<std::string> sha256_fd_hex(int fd, const std::filesystem::path& path);

// Sources publish digests in either letter case.
bool sha256_equal(std::string_view a, std::string_view b);

}  // namespace orvn
