// The window's side of the "app" injection: events through the main-loop
// outbox, the opener with the display's launch context, and the folder
// dialog.
#pragma once

#include "bridge.hpp"

namespace orvn::shell {

class WindowApp final : public app::OutboxApp {
 public:
  using OutboxApp::OutboxApp;
  app::ServiceResult reveal_folder(const std::string& folder) override;
  app::ServiceResult open_url(const std::string& url) override;
  void pick_folder(const std::string& title, app::FolderCallback done) override;
};

}  // namespace orvn::shell
