/*
 * Fills the table of GIO and GLib functions once per process, and uses it to carry environment
 * changes over to a launch context.
 */
#include "platform/gio_calls.hpp"

#include "manager/folders.hpp"
#include "platform/library_calls.hpp"

namespace orvn {

namespace {

// One name the library lacks makes open_calls fail as a whole, so a table that is handed out has
// no null slot.
void bind_gio(GioCalls& calls, LibraryBinder& bind) {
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
}

}  // namespace

std::expected<const GioCalls*, std::string> gio_calls() {
  // Holds the table or the error until the process ends; later calls get a pointer into it or a
  // copy of the error.
  static const auto opened = open_calls<GioCalls>("libgio-2.0.so.0", "GIO", bind_gio);
  return kept_calls(opened);
}

void apply_appimage_env_fixes(const GioCalls& gio, GAppLaunchContext* context) {
  for (const EnvChange& change : appimage_env_fixes(process_env)) {
    // A change without a value removes the variable, which differs from setting it to empty.
    if (change.value) {
      gio.app_launch_context_setenv(context, change.name.c_str(), change.value->c_str());
    } else {
      gio.app_launch_context_unsetenv(context, change.name.c_str());
    }
  }
}

}  // namespace orvn
