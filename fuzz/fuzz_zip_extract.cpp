// Any zip either unpacks or fails with a message, and nothing lands outside
// the extraction folder.
#include "exec/archive.hpp"
#include "fuzz_archive_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return orvn::fuzz::run_archive_input(data, size, "in.zip",
                                       [](const auto& archive, const auto& into) {
                                         return orvn::extract_zip(archive, into, 16u << 20);
                                       });
}
