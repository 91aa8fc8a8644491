#include "shell/opener.hpp"

#include "manager/folders.hpp"

namespace orvn::shell {

namespace {

constexpr int kFileManagerTimeoutMs = 10'000;

// Owns one GError and gives its message.
struct ErrorText {
  GError* error = nullptr;
  ~ErrorText() { g_clear_error(&error); }
  std::string text() const { return error ? error->message : "the system gave no reason"; }
};

std::expected<std::string, std::string> file_uri(const std::string& path) {
  ErrorText failure;
  char* uri = g_filename_to_uri(path.c_str(), nullptr, &failure.error);
  if (!uri) return std::unexpected(failure.text());
  std::string text = uri;
  g_free(uri);
  return text;
}

bool show_items(const char* uri) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  const char* uris[] = {uri, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs,
      nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

// A browser or file manager started from an AppImage must not load the
// image's libraries, which vanish when we exit.
void drop_appimage_environment(GAppLaunchContext* context) {
  for (const EnvChange& change : appimage_env_fixes(process_env)) {
    if (change.value) {
      g_app_launch_context_setenv(context, change.name.c_str(), change.value->c_str());
    } else {
      g_app_launch_context_unsetenv(context, change.name.c_str());
    }
  }
}

}  // namespace

app::ServiceResult open_uri(const std::string& uri, GAppLaunchContext* context) {
  GAppLaunchContext* launch = context ? G_APP_LAUNCH_CONTEXT(g_object_ref(context)) : g_app_launch_context_new();
  drop_appimage_environment(launch);
  ErrorText failure;
  const bool launched = g_app_info_launch_default_for_uri(uri.c_str(), launch, &failure.error);
  g_object_unref(launch);
  if (!launched) return std::unexpected(failure.text());
  return {};
}

app::ServiceResult reveal_folder(const std::string& folder) {
  auto uri = file_uri(folder);
  if (!uri) return std::unexpected(std::move(uri.error()));
  if (show_items(uri->c_str())) return {};
  return open_uri(*uri, nullptr);
}

app::ServiceResult open_with_default_handler(const std::string& path) {
  auto uri = file_uri(path);
  if (!uri) return std::unexpected(std::move(uri.error()));
  return open_uri(*uri, nullptr);
}

}  // namespace orvn::shell
