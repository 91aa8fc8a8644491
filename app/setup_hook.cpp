/*
 * Finishes a pending update before anything else; only when none was finished is the handle
 * stored.
 */
#include "setup_hook.hpp"

#include "app_handle_cell.hpp"
#include "manager/build_platform.hpp"
#include "manager/folders.hpp"
#include "update/launcher.hpp"
#include "update/startup.hpp"

namespace orvn::app {

void setup_hook(AppHandle& app) {
  SystemLauncher launcher(own_arguments());
  if (finish_pending_update(detect_package_kind(), program_version(), manager_data_dir(),
                            app_cache_dir(), launcher)) {
    // Returning here keeps the handle out of the slot while the program ends.
    return app.request_exit(0);
  }
  set_app_handle(app);
}

}  // namespace orvn::app
