// The window's side of the "app" injection: events through the main-loop
// outbox, links opened with the display's launch context, and the folder
// dialog.
#pragma once

#include "shell/opener.hpp"

namespace orvn::shell {

class WindowApp final : public DesktopApp {
 public:
  using DesktopApp::DesktopApp;
  app::ServiceResult open_url(const std::string& url) override;
  void pick_folder(const std::string& title, app::FolderCallback done) override;
};

}  // namespace orvn::shell
