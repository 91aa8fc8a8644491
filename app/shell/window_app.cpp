#include "shell/window_app.hpp"

#include <gtk/gtk.h>

#include "shell/folder_dialog.hpp"

namespace orvn::shell {

// The display's launch context tells the desktop which program asked, so the
// browser may come to the front.
app::ServiceResult WindowApp::open_url(const std::string& url) {
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gdk_display_get_default());
  auto opened = open_uri(url, G_APP_LAUNCH_CONTEXT(context));
  g_object_unref(context);
  return opened;
}

void WindowApp::pick_folder(const std::string& title, app::FolderCallback done) {
  show_folder_dialog(title, std::move(done));
}

}  // namespace orvn::shell
