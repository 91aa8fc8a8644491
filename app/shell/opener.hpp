// The opener: shows folders in the file manager and opens links with the
// system's default handler. GIO and D-Bus alone, so it works without a
// display; the window only adds its own launch context.
#pragma once

#include <string>

#include <gio/gio.h>

#include "bridge.hpp"

namespace orvn::shell {

// Asks the file manager (org.freedesktop.FileManager1 on the session bus,
// started on demand) to show the folder selected; when none answers, opens
// the folder itself with its default handler. Any thread.
app::ServiceResult reveal_folder(const std::string& folder);

// Opens the file or folder with its default handler. Any thread.
app::ServiceResult open_with_default_handler(const std::string& path);

// Opens the URI with its default handler. `context`: the front end's launch
// context, or nullptr for a plain one. Programs started this way never
// inherit an AppImage's libraries.
app::ServiceResult open_uri(const std::string& uri, GAppLaunchContext* context);

// What every front end shows and opens alike; a front end adds its own
// folder dialog and, on a display, its own launch context for links.
class DesktopApp : public app::OutboxApp {
 public:
  using OutboxApp::OutboxApp;
  app::ServiceResult reveal_folder(const std::string& folder) final { return shell::reveal_folder(folder); }
  app::ServiceResult open_path(const std::string& path) final { return open_with_default_handler(path); }
  app::ServiceResult open_url(const std::string& url) override { return open_uri(url, nullptr); }
};

}  // namespace orvn::shell
