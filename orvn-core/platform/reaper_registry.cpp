/*
 * Stands in for a registry where there is none: one shared, stateless backend whose open_key finds
 * nothing for any key.
 */
#include "platform/reaper_registry.hpp"

namespace orvn {

namespace {

class NoRegistry final : public RegistryBackend {
 public:
  std::optional<OpenedKey> open_key(RegistryRoot, std::string_view, std::uint32_t) const override {
    return std::nullopt;
  }
};

}  // namespace

const RegistryBackend& system_registry() {
  static const NoRegistry registry;
  return registry;
}

}  // namespace orvn
