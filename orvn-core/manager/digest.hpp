// Digests in lower-case hexadecimal: SHA-256 for downloads, installed files
// and ids; SHA-1 where an outside format names it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "manager/error.hpp"

namespace orvn {

std::string sha256_hex(std::string_view bytes);
std::string sha1_hex(std::string_view bytes);

// Reads the file in pieces, so archives of any size cost a fixed amount of memory.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);
// The same from an open descriptor, read to its end; `path` names it in errors.
Result<std::string> sha256_fd_hex(int fd, const std::filesystem::path& path);

// A SHA-256 fed piece by piece, for bytes that are counted or copied as
// they are hashed.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view bytes);
  // Lower-case hexadecimal; the stream is used up.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

// Sources publish digests in either letter case.
bool sha256_equal(std::string_view a, std::string_view b);

}  // namespace orvn
