// Any tar.xz either unpacks or fails with a message, and nothing lands
// outside the extraction folder, links included. An input whose first byte
// is even is tar data, compressed here, so mutations reach the tar entries
// past the xz checksums; an odd one is taken as the .tar.xz itself.
#include <lzma.h>

#include <vector>

#include "exec/archive.hpp"
#include "fuzz_archive_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto extract = [](const auto& archive, const auto& into) {
    return orvn::extract_tar_xz(archive, into, 16u << 20);
  };
  if (data[0] & 1) return orvn::fuzz::run_archive_input(data + 1, size - 1, "in.tar.xz", extract);
  std::vector<std::uint8_t> xz(lzma_stream_buffer_bound(size - 1));
  std::size_t used = 0;
  if (lzma_easy_buffer_encode(0, LZMA_CHECK_CRC32, nullptr, data + 1, size - 1, xz.data(), &used,
                              xz.size()) != LZMA_OK) {
    std::abort();
  }
  return orvn::fuzz::run_archive_input(xz.data(), used, "in.tar.xz", extract);
}
