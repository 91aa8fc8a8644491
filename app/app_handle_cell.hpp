// The process-wide slot that holds the front end's application handle once
// it exists, so that code far from any request (a catalog build's fetch
// workers) can still tell the pages what it is doing.
#pragma once

#include <string>

#include "bridge.hpp"

namespace orvn::app {

// Fills the slot once; a later call changes nothing. The handle must live
// until the process ends.
void set_app_handle(AppHandle& app);
// The handle in the slot, or nothing while it is still empty.
AppHandle* app_handle();

// Sends `boot_progress` with the line (a JSON string) through the handle in
// the slot. Nothing happens while the slot is empty; a failure to emit is
// dropped. Any thread.
void emit_boot_progress(const std::string& line);

}  // namespace orvn::app
