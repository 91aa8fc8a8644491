/*
 * Loads a library with all its symbols resolved at once, so an unresolved one fails here and not
 * at a later call.
 */
#include "platform/library_calls.hpp"

namespace orvn {

std::expected<void*, std::string> open_library(const char* soname, std::string_view shown) {
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library) return library;
  const char* why = ::dlerror();
  return std::unexpected(std::string(shown) + " cannot be loaded: " + (why ? why : "no reason given"));
}

}  // namespace orvn
