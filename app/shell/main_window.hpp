// The window "main": its web view, the web context behind it and the rules
// that keep the view on the program's own pages.
#pragma once

#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app_context.hpp"
#include "shell/page_bridge.hpp"

namespace orvn::shell {

// `automation`: the tests' mode, in which WebKitWebDriver drives this very
// view (the context allows automation and hands the view to the session).
void open_main_window(GtkApplication* app, const AppContext& context, PageBridge& bridge, bool automation);

// The application's window of that label, if it still exists.
GtkWindow* find_window(GtkApplication* app, std::string_view label);

// Brings the window back from wherever it is: out of the minimised state,
// shown, with the keyboard focus.
void bring_forward(GtkWindow* window);

}  // namespace orvn::shell
