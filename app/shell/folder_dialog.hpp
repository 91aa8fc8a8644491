// The window's folder picker: the system's folder dialog (the desktop
// portal's inside a sandbox or when GTK is told to use it, else GTK's own).
#pragma once

#include <string>

#include "bridge.hpp"

namespace orvn::shell {

// Any thread: the dialog is made and shown on the main thread, without a
// loop of its own, and `done` is called there from the dialog's answer.
// When the main loop ends first, `done` is dropped uncalled.
void show_folder_dialog(std::string title, app::FolderCallback done);

}  // namespace orvn::shell
