// The program's fixed configuration: who it is, its one window and the
// policy its pages run under. Built once at start; never changed after.
#pragma once

#include <string>
#include <string_view>

namespace orvn::shell {

struct WindowConfig {
  std::string_view label;       // how the program finds the window again
  std::string_view first_page;  // inside the page folder
  std::string_view title;
  int width;
  int height;
  int min_width;
  int min_height;
  // The pages' background, shown before they first paint.
  struct {
    int red, green, blue;
  } background;
};

struct AppContext {
  // The name under which the running instance registers on the session
  // bus; a second start finds the first by it.
  std::string_view identifier;
  std::string_view product_name;
  std::string_view version;
  WindowConfig window;
  std::string policy;
};

AppContext build_app_context();

}  // namespace orvn::shell
