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

// A library's calls, filled by `bind_all(calls, binder)`; the error names
// the library `shown`, with why it could not be opened or the first call it
// lacks.
template <class Calls, class BindAll>
std::expected<Calls, std::string> open_calls(const char* soname, std::string_view shown,
                                             BindAll bind_all) {
  auto library = open_library(soname, shown);
  if (!library) return std::unexpected(std::move(library.error()));
  Calls calls{};
  LibraryBinder bind(*library);
  bind_all(calls, bind);
  if (!bind.missing().empty()) return std::unexpected(std::string(shown) + " lacks " + bind.missing());
  return calls;
}

// The calls a module keeps for the whole process, or why it has none.
template <class Calls>
std::expected<const Calls*, std::string> kept_calls(const std::expected<Calls, std::string>& opened) {
  if (!opened) return std::unexpected(opened.error());
  return &*opened;
}

}  // namespace orvn
