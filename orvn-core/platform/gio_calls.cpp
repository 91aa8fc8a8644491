#include "platform/gio_calls.hpp"

#include "platform/library_calls.hpp"

namespace orvn {

namespace {

std::expected<GioCalls, std::string> open_gio() {
  auto library = open_library("libgio-2.0.so.0", "GIO");
  if (!library) return std::unexpected(std::move(library.error()));
  GioCalls calls{};
  LibraryBinder bind(*library);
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
  if (!bind.missing().empty()) return std::unexpected("GIO lacks " + bind.missing());
  return calls;
}

}  // namespace

std::expected<const GioCalls*, std::string> gio_calls() {
  static const std::expected<GioCalls, std::string> opened = open_gio();
  if (!opened) return std::unexpected(opened.error());
  return &*opened;
}

}  // namespace orvn
