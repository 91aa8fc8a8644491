// Feeds arbitrary bytes to the index reader and, when they read, through the
// conversion into catalog entries, groups and display fields. Besides
// crashes it stops on a target path that could leave its folder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "display.hpp"
#include "manager/platform.hpp"
#include "sources/reapack_entries.hpp"
#include "sources/reapack_index.hpp"

namespace {

bool is_contained(std::string_view target) {
  if (target.empty() || target.front() == '/' || target.find('\\') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view part = target.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto index = orvn::parse_reapack_index(text);
  if (!index) return 0;
  const std::vector<std::string> essential{"ext:reapack", "ext:reaper-oss_SWS.ext"};
  for (orvn::Platform platform : {orvn::build_platform(), orvn::Platform::Win64}) {
    for (auto& entry : orvn::index_to_catalog_entries(*index, "https://example.com/index.xml",
                                                      platform, true, essential)) {
      for (const auto& release : entry.releases) {
        if (release.files.empty()) __builtin_trap();
        for (const auto& file : release.files) {
          if (!is_contained(file.target)) __builtin_trap();
        }
      }
      (void)orvn::newest_release(entry, false);
      (void)orvn::fill_display_fields(std::move(entry));
    }
  }
  (void)orvn::index_package_groups(*index);
  return 0;
}
