/*
 * Hands folders, files and links to the desktop through the GIO call table that gio_calls()
 * supplies. Every public function fetches that table first and returns its error text when there
 * is none. Paths become file URIs in file_uri. Revealing a folder ends early if show_items
 * succeeds; everything else goes on to open_uri_with, whose result is the caller's.
 */
#include "shell/opener.hpp"

#include "platform/gio_calls.hpp"

namespace orvn::shell {

namespace {

// Bounds how long the blocking call in show_items waits for a reply; after ten seconds
// reveal_folder moves on to its fallback.
constexpr int kFileManagerTimeoutMs = 10'000;

// Owns one GError and gives its message.
struct ErrorText {
  explicit ErrorText(const GioCalls& calls) : gio(calls) {}
  ~ErrorText() { gio.clear_error(&error); }
  ErrorText(const ErrorText&) = delete;
  ErrorText& operator=(const ErrorText&) = delete;
  // Returns a copy, so the message outlives the GError, which the destructor clears.
  std::string text() const { return error ? error->message : "the system gave no reason"; }

  const GioCalls& gio;
  GError* error = nullptr;
};

// GLib makes URIs from absolute paths only, so a relative path comes back as an error text.
std::expected<std::string, std::string> file_uri(const GioCalls& gio, const std::string& path) {
  ErrorText failure(gio);
  char* uri = gio.filename_to_uri(path.c_str(), nullptr, &failure.error);
  if (!uri) return std::unexpected(failure.text());
  std::string text = uri;
  gio.free(uri);
  return text;
}

// Failures carry no reason, because reveal_folder answers each of them with the same fallback.
bool show_items(const GioCalls& gio, const char* uri) {
  GDBusConnection* bus = gio.bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  // The ^as format reads a C array up to its closing null, so that entry must stay.
  const char* uris[] = {uri, nullptr};
  GVariant* reply = gio.dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", gio.variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
      kFileManagerTimeoutMs, nullptr, nullptr);
  gio.object_unref(bus);
  if (!reply) return false;
  gio.variant_unref(reply);
  return true;
}

app::ServiceResult open_uri_with(const GioCalls& gio, const std::string& uri,
                                 GAppLaunchContext* context) {
  // Takes a reference of its own on a borrowed context, so the one unref below fits both cases and
  // leaves the caller's reference intact.
  GAppLaunchContext* launch = context ? static_cast<GAppLaunchContext*>(gio.object_ref(context))
                                      : gio.app_launch_context_new();
  // Has to come before the launch, which takes the new program's environment from this context.
  apply_appimage_env_fixes(gio, launch);
  ErrorText failure(gio);
  const bool launched = gio.app_info_launch_default_for_uri(uri.c_str(), launch, &failure.error);
  gio.object_unref(launch);
  if (!launched) return std::unexpected(failure.text());
  return {};
}

}  // namespace

app::ServiceResult open_uri(const std::string& uri, GAppLaunchContext* context) {
  auto gio = gio_calls();
  if (!gio) return std::unexpected(std::move(gio.error()));
  return open_uri_with(**gio, uri, context);
}

app::ServiceResult reveal_folder(const std::string& folder) {
  auto gio = gio_calls();
  if (!gio) return std::unexpected(std::move(gio.error()));
  auto uri = file_uri(**gio, folder);
  if (!uri) return std::unexpected(std::move(uri.error()));
  if (show_items(**gio, uri->c_str())) return {};
  return open_uri_with(**gio, *uri, nullptr);
}

app::ServiceResult open_with_default_handler(const std::string& path) {
  auto gio = gio_calls();
  if (!gio) return std::unexpected(std::move(gio.error()));
  auto uri = file_uri(**gio, path);
  if (!uri) return std::unexpected(std::move(uri.error()));
  return open_uri_with(**gio, *uri, nullptr);
}

}  // namespace orvn::shell
