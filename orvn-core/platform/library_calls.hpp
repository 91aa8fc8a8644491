// Opening a shared library when it is first needed instead of at start,
// and binding the functions a module calls in it.
#pragma once

#include <dlfcn.h>

#include <expected>
#include <string>
#include <string_view>

namespace orvn {

// The library by its SONAME, never closed: it stays for the rest of the
// process, as it would had it been loaded at the start. `shown` names it in
// the error.
std::expected<void*, std::string> open_library(const char* soname, std::string_view shown);

// Fills function pointers from an opened library, remembering the first
// name the library lacks.
class LibraryBinder {
 public:
  explicit LibraryBinder(void* library) : library_(library) {}

  template <class Function>
  void operator()(Function*& slot, const char* name) {
    slot = reinterpret_cast<Function*>(::dlsym(library_, name));
    if (!slot && missing_.empty()) missing_ = name;
  }

  // Empty when every function was found.
  const std::string& missing() const { return missing_; }

 private:
  void* library_;
  std::string missing_;
};

}  // namespace orvn
