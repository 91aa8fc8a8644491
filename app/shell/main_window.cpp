#include "shell/main_window.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "manager/folders.hpp"
#include "shell/page_crash_limit.hpp"
#include "shell/page_scheme.hpp"

namespace orvn::shell {

namespace {

// The pages' local storage lives here and survives a restart.
WebKitWebContext* make_web_context(const AppContext& context, bool automation) {
  const std::string data = (app_data_dir() / "webview").string();
  const std::string cache = (app_cache_dir() / "webview").string();
  WebKitWebsiteDataManager* storage = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(storage);
  g_object_unref(storage);
  register_page_scheme(web, context.policy);
  webkit_web_context_set_automation_allowed(web, automation);
  return web;
}

// Navigation, new windows and dropped files alike may lead only to the
// program's own pages.
gboolean stay_on_app_origin(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      is_app_uri(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// In the tests' mode every console error, uncaught error, unhandled rejection
// and policy violation of the pages is kept where the test can read it, so a
// fault that shows nothing on screen still fails the run.
constexpr const char* kTestRecorder = R"js((() => {
  const seen = [];
  Object.defineProperty(window, '__orvnRecorded', { value: seen });
  const keep = (kind, text) => seen.push({ kind, text: String(text) });
  const consoleError = console.error.bind(console);
  console.error = (...args) => {
    keep('console', args.map(String).join(' '));
    consoleError(...args);
  };
  addEventListener('error', (e) => keep('error', e.message));
  addEventListener('unhandledrejection', (e) => keep('rejection', e.reason?.message ?? e.reason));
  document.addEventListener('securitypolicyviolation', (e) => keep('violation', `${e.effectiveDirective} ${e.blockedURI}`));
})();)js";

void add_test_recorder(WebKitUserContentManager* content) {
  WebKitUserScript* script = webkit_user_script_new(kTestRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

GtkWidget* no_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

WebKitWebView* make_view(WebKitWebContext* web, PageBridge& bridge, const WindowConfig& config, bool automation) {
  WebKitUserContentManager* content = bridge.make_content_manager();
  if (automation) add_test_recorder(content);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                            "is-controlled-by-automation", automation, nullptr));
  g_object_unref(content);
  const GdkRGBA background{config.background.red / 255.0, config.background.green / 255.0,
                           config.background.blue / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(stay_on_app_origin), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(no_new_window), nullptr);
  bridge.attach(view);
  return view;
}

// The pages' own colours, for the few plain widgets the window shows
// without them.
GtkStyleProvider* make_style(const WindowConfig& config) {
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rules = fmt::format(
      "window {{ background-color: rgb({},{},{}); }}"
      "label, button {{ color: #D9DDD6; font-family: Inter, sans-serif; font-size: 13px; }}"
      "button {{ background-image: none; background-color: #1A1E21; border: 1px solid #3A4045;"
      " border-radius: 2px; box-shadow: none; text-shadow: none; padding: 5px 14px; }}"
      "button:hover {{ background-color: #20252A; border-color: #4A5157; }}"
      "button:active {{ background-color: #181C1F; }}",
      config.background.red, config.background.green, config.background.blue);
  gtk_css_provider_load_from_data(css, rules.c_str(), -1, nullptr);
  return GTK_STYLE_PROVIDER(css);
}

void apply_style(GtkWidget* widget, GtkStyleProvider* style) {
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), style, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

GtkWindow* make_window(GtkApplication* app, const WindowConfig& config, GtkStyleProvider* style) {
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(app));
  gtk_widget_set_name(GTK_WIDGET(window), std::string(config.label).c_str());
  gtk_window_set_title(window, std::string(config.title).c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // No light frame may show before the pages paint.
  apply_style(GTK_WIDGET(window), style);
  return window;
}

// The window's page, and what stands in for it once its web process keeps
// ending.
struct WindowPage {
  const WindowConfig& config;
  WebKitWebView* view;
  GtkStack* stack;
  GtkWidget* try_again = nullptr;
  PageCrashLimit limit;
  std::string_view why;  // of the last end, for the page to tell the user
};

constexpr const char* kViewChild = "page";
constexpr const char* kStoppedChild = "stopped";

// The page comes back where it was. Its calls still running answer into
// nothing.
void load_again(const WindowPage& page) {
  const std::string uri = restored_page_uri(webkit_web_view_get_uri(page.view), page.config.first_page, page.why);
  webkit_web_view_load_uri(page.view, uri.c_str());
}

void stop_reloading(WindowPage& page) {
  fmt::print(stderr, "orvenast: the page's web process ended {} times within a minute; the page is no longer reloaded\n",
             page.limit.recent_ends());
  gtk_stack_set_visible_child_name(page.stack, kStoppedChild);
  gtk_widget_grab_focus(page.try_again);
}

// A web process that ends under the page leaves an empty window that answers
// nothing, so the page is loaded again and says why. One that ends at every
// load would start a new process for ever: past a few ends the window says so
// itself instead.
void on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto& page = *static_cast<WindowPage*>(data);
  const AfterPageEnd next = page.limit.after_end(reason, PageCrashLimit::Clock::now());
  if (next == AfterPageEnd::Ignore) return;
  page.why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory" : "crashed";
  if (next == AfterPageEnd::Stop) return stop_reloading(page);
  fmt::print(stderr, "orvenast: the page's web process ended ({}); reloading the page\n", page.why);
  load_again(page);
}

void try_again(GtkButton*, gpointer data) {
  auto& page = *static_cast<WindowPage*>(data);
  page.limit.start_afresh();
  gtk_stack_set_visible_child_name(page.stack, kViewChild);
  load_again(page);
}

// Plain widgets, which need no web process to show.
GtkWidget* make_stopped_panel(WindowPage& page, GtkStyleProvider* style) {
  GtkWidget* text = gtk_label_new("The page stopped working repeatedly, so it is no longer reloaded.");
  page.try_again = gtk_button_new_with_label("Try again");
  gtk_widget_set_halign(page.try_again, GTK_ALIGN_CENTER);
  g_signal_connect(page.try_again, "clicked", G_CALLBACK(try_again), &page);
  GtkWidget* panel = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  gtk_widget_set_halign(panel, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(panel, GTK_ALIGN_CENTER);
  for (GtkWidget* child : {text, page.try_again}) {
    apply_style(child, style);
    gtk_container_add(GTK_CONTAINER(panel), child);
  }
  return panel;
}

GtkWidget* make_page_stack(WebKitWebView* view, const WindowConfig& config, GtkStyleProvider* style) {
  auto* page = new WindowPage{.config = config, .view = view, .stack = GTK_STACK(gtk_stack_new())};
  gtk_stack_add_named(page->stack, GTK_WIDGET(view), kViewChild);
  gtk_stack_add_named(page->stack, make_stopped_panel(*page, style), kStoppedChild);
  // The page's state lives as long as its view.
  g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(on_web_process_ended), page,
                        [](gpointer data, GClosure*) { delete static_cast<WindowPage*>(data); }, G_CONNECT_DEFAULT);
  return GTK_WIDGET(page->stack);
}

struct DriverSession {
  std::string name;
  unsigned major = 0, minor = 0, micro = 0;
  WebKitWebView* view;
};

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  const auto* driven = static_cast<const DriverSession*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, driven->name.c_str());
  webkit_application_info_set_version(info, driven->major, driven->minor, driven->micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer view) { return WEBKIT_WEB_VIEW(view); }),
                   driven->view);
}

// WebKitWebDriver's session drives the window's own view; deleting the
// session closes the view, and with it the program.
void hand_view_to_driver(WebKitWebContext* web, const AppContext& context, GtkWindow* window, WebKitWebView* view) {
  auto* driven = new DriverSession{.name = std::string(context.product_name), .view = view};
  std::sscanf(std::string(context.version).c_str(), "%u.%u.%u", &driven->major, &driven->minor, &driven->micro);
  g_signal_connect_data(web, "automation-started", G_CALLBACK(on_automation_started), driven,
                        [](gpointer data, GClosure*) { delete static_cast<DriverSession*>(data); },
                        G_CONNECT_DEFAULT);
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
}

}  // namespace

void open_main_window(GtkApplication* app, const AppContext& context, PageBridge& bridge, bool automation) {
  WebKitWebContext* web = make_web_context(context, automation);
  GtkStyleProvider* style = make_style(context.window);
  GtkWindow* window = make_window(app, context.window, style);
  WebKitWebView* view = make_view(web, bridge, context.window, automation);
  if (automation) hand_view_to_driver(web, context, window, view);
  g_object_unref(web);
  gtk_container_add(GTK_CONTAINER(window), make_page_stack(view, context.window, style));
  g_object_unref(style);
  webkit_web_view_load_uri(view, page_uri(context.window.first_page).c_str());
  gtk_widget_show_all(GTK_WIDGET(window));
  gtk_window_present(window);
}

GtkWindow* find_window(GtkApplication* app, std::string_view label) {
  for (GList* item = gtk_application_get_windows(app); item; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    if (gtk_widget_get_name(GTK_WIDGET(window)) == label) return window;
  }
  return nullptr;
}

void bring_forward(GtkWindow* window) {
  gtk_window_deiconify(window);
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present(window);
}

}  // namespace orvn::shell
