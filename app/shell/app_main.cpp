#include "shell/app_main.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "bridge.hpp"
#include "dispatch.hpp"
#include "manager/folders.hpp"
#include "manager/repo_settings.hpp"
#include "setup_hook.hpp"
#include "shell/app_context.hpp"
#include "shell/main_window.hpp"
#include "shell/page_bridge.hpp"
#include "shell/window_app.hpp"

namespace orvn::shell {

namespace {

constexpr int kStartFailed = 101;
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Flags for the tests alone. Every other argument is ignored, as a second
// start's arguments are.
struct TestOptions {
  bool automation = false;  // --test-automation: WebKitWebDriver drives the window
  std::string quit_on_call;  // --test-quit-on-call=NAME: end once the pages call NAME
};

TestOptions read_test_options(int argc, char** argv) {
  constexpr std::string_view kQuitOnCall = "--test-quit-on-call=";
  TestOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--test-automation") options.automation = true;
    if (arg.starts_with(kQuitOnCall)) options.quit_on_call = arg.substr(kQuitOnCall.size());
  }
  return options;
}

// Worker threads may still be running whatever they run: nothing of the
// program, no static destructor among it, runs on the way out.
[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

[[noreturn]] void fail_start(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  end_process(kStartFailed);
}

// The context is built on a thread of its own with a stack of a known size,
// whatever stack the main thread was given; the main thread waits for it.
std::expected<AppContext, std::string> build_context_on_own_thread() {
  struct Job {
    std::optional<AppContext> context;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        pthread_setname_np(pthread_self(), "orvn-context");
        static_cast<Job*>(data)->context = build_app_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    return std::unexpected(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(started)));
  }
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

struct Shell {
  const AppContext& context;
  PageBridge& bridge;
  app::AppHandle& handle;
  bool automation;
  bool opened = false;
};

// A later start of the program hands over to this one and ends; its
// arguments are not used.
void on_second_instance(GtkApplication* app, const Shell& shell) {
  if (GtkWindow* main = find_window(app, shell.context.window.label)) bring_forward(main);
}

void on_activate(GtkApplication* app, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->opened) return on_second_instance(app, *shell);
  shell->opened = true;
  open_main_window(app, shell->context, shell->bridge, shell->automation);
  app::setup_hook(shell->handle);
}

}  // namespace

void app_main(int argc, char** argv) {
  const TestOptions options = read_test_options(argc, argv);

  GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_DEFAULT_FLAGS);

  // The command layer's state; like everything here it lives as long as the
  // process, which never unwinds this frame.
  app::Shared shared;
  // Every command's host checks see the approved hosts from here on.
  shared.approve_hosts(load_repo_settings(manager_data_dir()).approvedHosts);
  app::Runtime runtime;
  MainLoopOutbox outbox;
  WindowApp app_handle(outbox);
  const app::CommandEnv env{shared, app_handle, runtime};
  PageBridge bridge(env, outbox, options.quit_on_call);
  outbox.set_receiver(&bridge);

  auto context = build_context_on_own_thread();
  if (!context) fail_start(context.error());

  // GTK would end the process with its own code and message without a display.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    fail_start(fmt::format("error while running Orvenast: cannot open display {}", display ? display : "(none)"));
  }
  g_application_set_application_id(G_APPLICATION(app), std::string(context->identifier).c_str());
  // A second start finds the running instance here, hands over to it on
  // activation and ends with 0 before any window exists.
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    fail_start(fmt::format("error while running Orvenast: {}", error->message));
  }
  Shell shell{*context, bridge, app_handle, options.automation};
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &shell);

  char* run_args[] = {argv[0], nullptr};
  end_process(g_application_run(G_APPLICATION(app), 1, run_args));
}

}  // namespace orvn::shell
