/*
 * Carries command calls from the page to the command layer, and answers and events back. call
 * gives each message an id, parks its reply handle in pending_ and dispatches the command with the
 * outbox to answer through. drain later hands the queued items to deliver, which settles the
 * parked reply or runs an event script in the view. Only the outbox's queue and its scheduled flag
 * are locked; the bridge's own state has no lock and relies on the main thread. attach must come
 * before the first call, since calls are refused while there is no view.
 */
#include "shell/page_bridge.hpp"

#include <expected>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "json/json.hpp"
#include "shell/page_scheme.hpp"

namespace orvn::shell {

namespace {

// The same name is spelled out in the page script and in the signal detail in
// make_content_manager; all three must agree, or calls never arrive.
constexpr const char* kHandlerName = "orvn";

// Runs before any script of the page. The handler reference is taken here,
// so a page script that replaces window.webkit cannot divert the calls.
constexpr const char* kPageScript = R"js((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.orvn;
  const post = (text) => handler.postMessage(text);
  const listeners = new Map();
  const plain = (e) => String(e && typeof e === 'object' && 'message' in e ? e.message : e);
  const invoke = (cmd, args) => {
    let text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args: args ?? {} });
    } catch (e) {
      return Promise.reject(plain(e));
    }
    return post(text).then(
      (answer) => {
        const a = JSON.parse(answer);
        if ('ok' in a) return a.ok;
        throw 'err' in a ? a.err : a.refusal;
      },
      (e) => {
        throw plain(e);
      },
    );
  };
  const listen = (event, fn) => {
    if (typeof fn !== 'function') throw new TypeError('listen needs a handler function');
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (payload) => fn(payload);
    listeners.get(name).add(entry);
    return () => listeners.get(name).delete(entry);
  };
  const deliver = (event, payload) => {
    for (const fn of [...(listeners.get(event) ?? [])]) {
      try {
        fn(payload);
      } catch (e) {
        console.error(e);
      }
    }
  };
  Object.defineProperty(window, '__orvn', { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__orvnEvent', { value: deliver });
})();)js";

std::string json_string(std::string_view text) { return json::dump_compact(json::Out(std::string(text))); }

// What invoke's promise settles with: {"ok":RESULT}, {"err":APIERROR} or
// {"refusal":TEXT}.
std::string envelope(const app::Answer& answer) {
  struct Visit {
    // The result goes in unquoted and must already be JSON: a json of 3 gives {"ok":3}. A refusal
    // is plain text and is quoted first.
    std::string operator()(const app::Ok& ok) const { return "{\"ok\":" + ok.json + "}"; }
    std::string operator()(const app::ApiError& e) const { return "{\"err\":" + app::api_error_json(e) + "}"; }
    std::string operator()(const app::Refusal& r) const { return "{\"refusal\":" + json_string(r.text) + "}"; }
  };
  return std::visit(Visit{}, answer);
}

struct Call {
  std::string command;
  json::Value args;
};

// Unknown members are ignored, and a cmd that is not a string counts as missing. Without args the
// command gets an empty object: {"cmd":"x"} gives command x with no arguments.
std::expected<Call, std::string> read_call(std::string_view text) {
  auto message = app::parse_args(text);
  if (!message) return std::unexpected(fmt::format("the command call is not JSON: {}", message.error()));
  Call call{.command = {}, .args = json::Value{.type = json::Value::Type::Object}};
  bool named = false;
  for (json::Member& m : message->members) {
    if (m.key == "cmd" && m.value.is_string()) {
      call.command = std::move(m.value.string);
      named = true;
    } else if (m.key == "args") {
      call.args = std::move(m.value);
    }
  }
  if (!named) return std::unexpected(std::string("the command call names no command"));
  return call;
}

}  // namespace

// Only the first post since the last drain schedules a source. Three posts before the main loop
// runs make one source and three items, kept in order because each is pushed under the lock.
void MainLoopOutbox::post(app::Outgoing item) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(item));
  if (scheduled_) return;
  scheduled_ = true;
  // The default priority runs ahead of ordinary idle work. The source holds a bare pointer, so the
  // outbox must still exist when it runs.
  g_idle_add_full(G_PRIORITY_DEFAULT, drain, this, nullptr);
}

gboolean MainLoopOutbox::drain(gpointer self) {
  auto* outbox = static_cast<MainLoopOutbox*>(self);
  std::deque<app::Outgoing> items;
  {
    std::lock_guard lock(outbox->mutex_);
    // Taking the whole queue lets delivery run without the lock: workers need not wait for it, and
    // a post made from within a delivery does not deadlock on the mutex.
    items.swap(outbox->queue_);
    // Cleared under the same lock as the swap, so a post that comes after it schedules a new
    // source instead of leaving its item stranded.
    outbox->scheduled_ = false;
  }
  for (app::Outgoing& item : items) {
    if (outbox->receiver_) outbox->receiver_->deliver(std::move(item));
  }
  return G_SOURCE_REMOVE;
}

PageBridge::PageBridge(const app::CommandEnv& env, MainLoopOutbox& outbox, std::string quit_on_call)
    : env_(env), outbox_(outbox), quit_on_call_(std::move(quit_on_call)) {}

WebKitUserContentManager* PageBridge::make_content_manager() {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  // Top frame only: frames embedded in a page get no window.__orvn from this script.
  WebKitUserScript* script = webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so that no message can arrive unheard. The signal
  // keeps a bare pointer to the bridge, which must outlive the manager's use.
  g_signal_connect(manager, "script-message-with-reply-received::orvn", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr);
  return manager;
}

void PageBridge::attach(WebKitWebView* view) {
  view_ = view;
  // GObject sets view_ to null when the view is destroyed, which is what the null check in
  // view_on_app_origin relies on. It writes into this object, so the bridge must outlive the view.
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view_));
}

gboolean PageBridge::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                gpointer self) {
  static_cast<PageBridge*>(self)->call(message, reply);
  // Tells WebKit that the reply is taken care of, even if it is settled only later.
  return TRUE;
}

bool PageBridge::view_on_app_origin() const { return view_ && is_app_uri(webkit_web_view_get_uri(view_)); }

void PageBridge::call(JSCValue* message, WebKitScriptMessageReply* reply) {
  // The commands are not checked against any permission, so nothing but the
  // program's own pages may reach them.
  if (!view_on_app_origin()) {
    webkit_script_message_reply_return_error_message(reply, "this page may not call Orvenast's commands");
    return;
  }
  const app::RequestId id = next_id_++;
  // The answer comes after this handler has returned, so both objects are kept by a reference that
  // answer releases. The entry must exist before anything is posted or dispatched, as an answer
  // with an unknown id is dropped.
  pending_.emplace(id, PendingReply{webkit_script_message_reply_ref(reply),
                                    JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))});
  if (!jsc_value_is_string(message)) {
    // Refusals from here on take the outbox too, so they keep their place among the other answers
    // and events.
    outbox_.post(app::Reply{id, app::Refusal{"a command call is one JSON text"}});
    return;
  }
  char* text = jsc_value_to_string(message);
  auto parsed = read_call(text);
  g_free(text);
  if (!parsed) {
    outbox_.post(app::Reply{id, app::Refusal{std::move(parsed.error())}});
    return;
  }
  // Quitting only asks the main loop to end, so this call goes on and the command is still
  // dispatched.
  if (!quit_on_call_.empty() && parsed->command == quit_on_call_) {
    g_application_quit(g_application_get_default());
  }
  // Copied because the request below takes the command by move, while the refusal still needs the
  // name.
  const std::string name = parsed->command;
  if (!app::dispatch_command(app::Request(id, std::move(parsed->command), std::move(parsed->args), outbox_), env_)) {
    outbox_.post(app::Reply{id, app::Refusal{app::not_found_text(name)}});
  }
}

void PageBridge::deliver(app::Outgoing item) {
  if (auto* reply = std::get_if<app::Reply>(&item)) {
    answer(*reply);
  } else {
    send_event(std::get<app::Event>(item));
  }
}

void PageBridge::answer(const app::Reply& reply) {
  auto it = pending_.find(reply.id);
  // The entry is erased at the first answer, so a second one for the same id ends here and its
  // reply is not settled twice.
  if (it == pending_.end()) return;
  const PendingReply pending = it->second;
  pending_.erase(it);
  JSCValue* value = jsc_value_new_string(pending.context, envelope(reply.answer).c_str());
  webkit_script_message_reply_return_value(pending.reply, value);
  g_object_unref(value);
  g_object_unref(pending.context);
  webkit_script_message_reply_unref(pending.reply);
}

void PageBridge::send_event(const app::Event& event) {
  // An event that finds no view, or a view elsewhere, is dropped and not kept for later.
  if (!view_on_app_origin()) return;
  // The payload is placed in the script as it is and must be JSON; only the name is quoted. Name
  // tick with payload 5 gives window.__orvnEvent("tick",5);
  const std::string script = fmt::format("window.__orvnEvent({},{});", json_string(event.name), event.payload);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace orvn::shell
