// Any input either fails with a message or reads as a document that writes
// back to text which reads again as the same document.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvn::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = from_text<nlohmann::json>(text);
  if (!doc) {
    if (doc.error().empty()) std::abort();
    return 0;
  }
  std::string once = dump_compact(write_value(*doc));
  auto again = from_text<nlohmann::json>(once);
  if (!again) std::abort();
  if (dump_compact(write_value(*again)) != once) std::abort();
  (void)dump_pretty(write_value(*doc));
  return 0;
}
