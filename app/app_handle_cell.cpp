#include "app_handle_cell.hpp"

#include <atomic>

#include "json/json.hpp"

namespace orvn::app {

namespace {
std::atomic<AppHandle*> g_app_handle{nullptr};
}  // namespace

void set_app_handle(AppHandle& app) {
  AppHandle* empty = nullptr;
  g_app_handle.compare_exchange_strong(empty, &app);
}

AppHandle* app_handle() { return g_app_handle.load(std::memory_order_acquire); }

void emit_boot_progress(const std::string& line) {
  AppHandle* app = app_handle();
  if (!app) return;
  try {
    app->emit("boot_progress", json::to_compact(line));
  } catch (...) {
    // The line is only shown while the program starts; losing it is harmless.
  }
}

}  // namespace orvn::app
