// Where REAPER's Windows installer records its folder: the default value of
// the key Software\REAPER. The lookup's rules are ours and run everywhere;
// this interface is the one thing that touches a registry, so tests hand in
// a fake and a Linux build, which has no registry, finds nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvn {

enum class RegistryRoot { CurrentUser, LocalMachine };

// Value types and access rights as the registry numbers them.
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kKeyRead = 0x20019;
inline constexpr std::uint32_t kKeyWow64_64Key = 0x0100;

struct RegistryValue {
  std::uint32_t type = 0;
  // As stored: strings are UTF-16 little-endian, usually NUL-terminated.
  std::string data;
};

struct OpenedKey {
  // Nothing when the key has no default (unnamed) value.
  std::optional<RegistryValue> default_value;
};

class RegistryBackend {
 public:
  virtual ~RegistryBackend() = default;
  // `root`\`subkey` opened for reading with `access`; nothing when it cannot be opened.
  virtual std::optional<OpenedKey> open_key(RegistryRoot root, std::string_view subkey,
                                            std::uint32_t access) const = 0;
};

// The registry of this system: none on Linux, so every key is missing.
const RegistryBackend& system_registry();

}  // namespace orvn
