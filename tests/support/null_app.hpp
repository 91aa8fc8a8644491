// A front end that does nothing: events vanish, every service succeeds, no
// folder dialog answers. Tests override what they look at.
#pragma once

#include "bridge.hpp"

namespace orvn::test {

class NullApp : public app::AppHandle {
 public:
  void emit(std::string_view, std::string) override {}
  app::ServiceResult reveal_folder(const std::string&) override { return {}; }
  app::ServiceResult open_path(const std::string&) override { return {}; }
  app::ServiceResult open_url(const std::string&) override { return {}; }
  void pick_folder(const std::string&, app::FolderCallback) override {}
  void request_exit(int) override {}
};

}  // namespace orvn::test
