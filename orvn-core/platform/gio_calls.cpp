#include "platform/gio_calls.hpp"

#include <dlfcn.h>

#include <type_traits>

namespace orvn {

namespace {

std::expected<GioCalls, std::string> open_gio() {
  // Never closed: the library stays for the rest of the process, as it
  // would had it been loaded at the start.
  void* library = ::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = ::dlerror();
    return std::unexpected(std::string("GIO cannot be loaded: ") + (why ? why : "no reason given"));
  }
  GioCalls calls{};
  std::string missing;
  const auto bind = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(library, name));
    if (!slot && missing.empty()) missing = name;
  };
  bind(calls.app_info_launch_default_for_uri, "g_app_info_launch_default_for_uri");
  bind(calls.app_launch_context_new, "g_app_launch_context_new");
  bind(calls.app_launch_context_setenv, "g_app_launch_context_setenv");
  bind(calls.app_launch_context_unsetenv, "g_app_launch_context_unsetenv");
  bind(calls.bus_get_sync, "g_bus_get_sync");
  bind(calls.clear_error, "g_clear_error");
  bind(calls.dbus_connection_call_sync, "g_dbus_connection_call_sync");
  bind(calls.error_free, "g_error_free");
  bind(calls.filename_to_uri, "g_filename_to_uri");
  bind(calls.free, "g_free");
  bind(calls.object_ref, "g_object_ref");
  bind(calls.object_unref, "g_object_unref");
  bind(calls.variant_new, "g_variant_new");
  bind(calls.variant_unref, "g_variant_unref");
  if (!missing.empty()) return std::unexpected("GIO lacks " + missing);
  return calls;
}

}  // namespace

std::expected<const GioCalls*, std::string> gio_calls() {
  static const std::expected<GioCalls, std::string> opened = open_gio();
  if (!opened) return std::unexpected(opened.error());
  return &*opened;
}

}  // namespace orvn
