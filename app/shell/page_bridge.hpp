// The bridge between the pages and the command layer.
//
// The page side is a script placed into every page before the page's own
// scripts run: window.__orvn = {invoke(cmd, args), listen(event, handler)}.
// invoke posts one JSON text {"cmd":…,"args":…} to the script-message
// handler and resolves with the result, or rejects with the ApiError object
// or the plain text of a refusal. Events arrive through a script the native
// side evaluates in the page.
//
// Every answer and every event, from whichever thread, goes through one
// MainLoopOutbox into the GLib main context and reaches the page on the main
// thread in the order it was posted: an event sent after an answer never
// overtakes it.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>

#include <webkit2/webkit2.h>

#include "bridge.hpp"
#include "dispatch.hpp"

namespace orvn::shell {

// Receives, on the main thread, what was posted to the outbox.
class OutboxReceiver {
 public:
  virtual ~OutboxReceiver() = default;
  virtual void deliver(app::Outgoing item) = 0;
};

class MainLoopOutbox final : public app::Outbox {
 public:
  // Main thread only. Items delivered while there is no receiver are dropped.
  void set_receiver(OutboxReceiver* receiver) { receiver_ = receiver; }
  void post(app::Outgoing item) override;

 private:
  static gboolean drain(gpointer self);

  std::mutex mutex_;
  std::deque<app::Outgoing> queue_;
  bool scheduled_ = false;
  OutboxReceiver* receiver_ = nullptr;
};

class PageBridge final : public OutboxReceiver {
 public:
  // `quit_on_call`: when not empty, the program ends as soon as the pages
  // call that command (the start-up benchmark's finish line).
  PageBridge(const app::CommandEnv& env, MainLoopOutbox& outbox, std::string quit_on_call);
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // A content manager carrying the page-side script and the command handler,
  // for the one view made with it (attach).
  WebKitUserContentManager* make_content_manager();
  // Answers and events go to this view while it exists; workers may still
  // post after the window closed.
  void attach(WebKitWebView* view);

  void deliver(app::Outgoing item) override;

 private:
  struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;  // makes the reply's value
  };

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self);
  void call(JSCValue* message, WebKitScriptMessageReply* reply);
  void answer(const app::Reply& reply);
  void send_event(const app::Event& event);
  bool view_on_app_origin() const;

  const app::CommandEnv& env_;
  MainLoopOutbox& outbox_;
  const std::string quit_on_call_;
  WebKitWebView* view_ = nullptr;
  std::map<app::RequestId, PendingReply> pending_;
  app::RequestId next_id_ = 1;
};

}  // namespace orvn::shell
