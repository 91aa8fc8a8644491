// What a front end (the window, or the headless driver of the tests) gives
// the command layer and gets back from it.
//
//   * A front end turns each call of a page into a Request: an id of its own
//     choosing, the command name, the parsed argument object (parse_args) and
//     the Outbox through which the answer leaves. It then calls
//     dispatch_command (dispatch.hpp) on its main thread; when that returns
//     false the name is no command and the front end answers
//     not_found_text(name) itself.
//   * Every answer and every event leaves through the front end's one Outbox,
//     in the order in which they were posted, from whichever thread posted
//     them. The window's Outbox queues them for its main loop; the driver
//     prints them.
//   * An answer is one of three things: Ok with the result's compact JSON,
//     an ApiError, or a Refusal (the bridge's plain text for an argument it
//     could not read, which the pages treat as code "other").
//   * AppHandle is the front end's side of the "app" injection: events, and
//     the shell's services that some commands reach.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api_error.hpp"
#include "json/value.hpp"

namespace orvn::app {

using RequestId = std::uint64_t;

struct Ok {
  std::string json;  // compact; "null" for the commands that answer nothing
  bool operator==(const Ok&) const = default;
};
struct Refusal {
  std::string text;
  bool operator==(const Refusal&) const = default;
};
using Answer = std::variant<Ok, ApiError, Refusal>;

struct Reply {
  RequestId id;
  Answer answer;
};
struct Event {
  std::string name;
  std::string payload;  // compact JSON
};
using Outgoing = std::variant<Reply, Event>;

// One first-in-first-out channel to the pages. post() is called from any
// thread and must keep the order of the calls.
class Outbox {
 public:
  virtual ~Outbox() = default;
  virtual void post(Outgoing item) = 0;
};

// The argument text of a call as a request carries it: every object's keys
// unique (a repeated key keeps its later value) and in ascending byte order,
// which is the order in which the argument readers visit them.
std::expected<json::Value, std::string> parse_args(std::string_view text);
void make_keys_unique(json::Value& value);

// What the front end answers for a name that is no command.
std::string not_found_text(std::string_view name);

// One command call. Whoever holds it answers it once; a request dropped
// unanswered (a task that died, a thread that could not start) answers
// code "other" on its way out, so no call of the pages waits for ever.
class Request {
 public:
  // `args` as parse_args gives it; a value that is no object has no keys.
  Request(RequestId id, std::string command, json::Value args, Outbox& outbox);
  Request(Request&& other) noexcept;
  Request& operator=(Request&&) = delete;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();

  RequestId id() const { return id_; }
  std::string_view command() const { return command_; }
  // The argument of that key, or nothing when the key is absent.
  const json::Value* arg(std::string_view key) const;

  // Only the first answer is sent.
  void answer(Answer answer);
  // Lets the request go without an answer: the front end answers it.
  void release() { answered_ = true; }

 private:
  RequestId id_;
  std::string command_;
  json::Value args_;
  Outbox* outbox_;
  bool answered_ = false;
};

// What the shell's services answer: nothing, or the system's error text.
using ServiceResult = std::expected<void, std::string>;

// Called once with the folder the user chose, or with nothing when the user
// chose none.
using FolderCallback = std::move_only_function<void(std::optional<std::string> folder)>;

// The "app" injection. Events may be emitted from any thread.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Shows the folder in the system's file manager, selected in the folder
  // that holds it. Called on a worker thread.
  virtual ServiceResult reveal_folder(const std::string& folder) = 0;
  // Opens the file or folder with its default handler. Any thread.
  virtual ServiceResult open_path(const std::string& path) = 0;
  // Opens the link with the system's default handler. Called on the main thread.
  virtual ServiceResult open_url(const std::string& url) = 0;
  // Shows the system's folder dialog with that title and returns at once;
  // `done` is called later, from any thread. A front end that cannot show a
  // dialog drops `done` uncalled. Called on a worker thread.
  virtual void pick_folder(const std::string& title, FolderCallback done) = 0;
  // Ends the front end and the process with `code`. Any thread.
  virtual void request_exit(int code) = 0;
};

// The events of every front end leave through its outbox.
class OutboxApp : public AppHandle {
 public:
  explicit OutboxApp(Outbox& outbox) : outbox_(outbox) {}
  void emit(std::string_view event, std::string payload_json) final;
  // What was printed is flushed; nothing else runs on the way out.
  [[noreturn]] void request_exit(int code) final;

 private:
  Outbox& outbox_;
};

}  // namespace orvn::app
