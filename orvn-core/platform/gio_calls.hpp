// GIO, opened the first time a link, a file or a folder is handed to the
// desktop: most runs never do, and loading GIO with the libraries it needs
// costs every start of the program some milliseconds. The calls keep the
// library's own declarations.
#pragma once

#include <expected>
#include <string>

#include <gio/gio.h>

namespace orvn {

struct GioCalls {
  decltype(&g_app_info_launch_default_for_uri) app_info_launch_default_for_uri;
  decltype(&g_app_launch_context_new) app_launch_context_new;
  decltype(&g_app_launch_context_setenv) app_launch_context_setenv;
  decltype(&g_app_launch_context_unsetenv) app_launch_context_unsetenv;
  decltype(&g_bus_get_sync) bus_get_sync;
  decltype(&g_clear_error) clear_error;
  decltype(&g_dbus_connection_call_sync) dbus_connection_call_sync;
  decltype(&g_error_free) error_free;
  decltype(&g_filename_to_uri) filename_to_uri;
  decltype(&g_free) free;
  decltype(&g_object_ref) object_ref;
  decltype(&g_object_unref) object_unref;
  decltype(&g_variant_new) variant_new;
  decltype(&g_variant_unref) variant_unref;
};

// The calls, opened once for the whole process (any thread), or why GIO
// could not be opened.
std::expected<const GioCalls*, std::string> gio_calls();

// A program the desktop starts for us from an AppImage must not load the
// image's libraries, which vanish when we exit: our environment's fixes
// (appimage_env_fixes) set on its launch context.
void apply_appimage_env_fixes(const GioCalls& gio, GAppLaunchContext* context);

}  // namespace orvn
