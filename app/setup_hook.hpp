// Run once by a front end when it is ready for the pages, before their
// first command: it finishes what an earlier self-update left behind and
// then lets the start-up lines reach the pages.
#pragma once

#include "bridge.hpp"

namespace orvn::app {

// Either ends the program through `app` (a waiting update was installed)
// or stores `app` in the start-up slot. Reports nothing.
void setup_hook(AppHandle& app);

}  // namespace orvn::app
