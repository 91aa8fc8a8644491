// orvn-cmd: drives the command dispatcher without a window.
//
//   orvn-cmd [OPTIONS] NAME [JSON]   one command (arguments default to {});
//                                    prints {"ok":RESULT} or {"err":ERROR},
//                                    exits 0 or 1; events go to stderr
//   orvn-cmd [OPTIONS] --session     one {"id":…,"cmd":…,"args":{…}} a line on
//                                    stdin, each dispatched at once; answers
//                                    {"id":…,"ok"|"err":…} and events on stdout
//                                    in the order they happen
//
// Options, for tests only (the program has no such thing):
//   --ca FILE                         trust FILE's certificates instead of the system's
//   --connect-to HOST=127.0.0.1:PORT  connect to that port for HOST (repeatable)
//   --update-key HEX                  trust this Ed25519 key for the update build list
//   --setup-hook                      run the window's set-up hook before the first
//                                     command; when it installs an update, end with 0
//
// ERROR is the ApiError object, or the bridge's plain refusal as a JSON string.
#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle_cell.hpp"
#include "args.hpp"
#include "bridge.hpp"
#include "dispatch.hpp"
#include "json/json.hpp"
#include "manager/folders.hpp"
#include "manager/repo_settings.hpp"
#include "setup_hook.hpp"
#include "shell/opener.hpp"
#include "support/connect_to.hpp"

namespace {

using namespace orvn;
using namespace orvn::app;

std::string json_string(std::string_view text) {
  return json::dump_compact(json::Out(std::string(text)));
}

// ERROR as JSON, for an answer that is no Ok.
std::string error_json(const Answer& answer) {
  if (const auto* e = std::get_if<ApiError>(&answer)) return api_error_json(*e);
  return json_string(std::get<Refusal>(answer).text);
}

// Prints each item whole on one line, in the order of posting.
class PrintOutbox final : public Outbox {
 public:
  explicit PrintOutbox(bool session) : session_(session) {}

  // The id as the session line wrote it, compact.
  RequestId register_id(std::string id_text) {
    std::lock_guard lock(mutex_);
    ids_.emplace(next_, std::move(id_text));
    return next_++;
  }

  void post(Outgoing item) override {
    std::lock_guard lock(mutex_);
    if (auto* reply = std::get_if<Reply>(&item)) {
      const auto* ok = std::get_if<Ok>(&reply->answer);
      if (!ok) failed_ = true;
      // A result can be megabytes: it is written where it lies, not copied into a line.
      const std::string error = ok ? std::string() : error_json(reply->answer);
      const std::string_view members[] = {ok ? "\"ok\":" : "\"err\":", ok ? ok->json : error, "}"};
      if (session_) {
        auto id = ids_.extract(reply->id);
        const std::string head = fmt::format("{{\"id\":{},", id ? id.mapped() : "null");
        write(stdout, head, members);
      } else {
        write(stdout, "{", members);
      }
    } else {
      const auto& event = std::get<Event>(item);
      const std::string head = fmt::format("{{\"event\":{},\"payload\":", json_string(event.name));
      const std::string_view rest[] = {event.payload, "}"};
      write(session_ ? stdout : stderr, head, rest);
    }
  }

  bool failed() {
    std::lock_guard lock(mutex_);
    return failed_;
  }

 private:
  // One line: HEAD, then each of PARTS.
  static void write(std::FILE* out, std::string_view head,
                    std::span<const std::string_view> parts) {
    std::fwrite(head.data(), 1, head.size(), out);
    for (std::string_view part : parts) std::fwrite(part.data(), 1, part.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
  }

  std::mutex mutex_;
  const bool session_;
  std::map<RequestId, std::string> ids_;
  RequestId next_ = 1;
  bool failed_ = false;
};

// The program's own opener, which needs no display; no folder dialog can be
// shown, so the picker drops its callback and the command answers at once.
class HeadlessApp final : public shell::DesktopApp {
 public:
  using DesktopApp::DesktopApp;
  void pick_folder(const std::string&, FolderCallback) override {}
};

struct Options {
  HttpTestOptions http;
  UpdateSource update = builtin_update_source();
  bool setup_hook = false;
  bool session = false;
  std::vector<std::string_view> positional;
};

[[noreturn]] void usage(std::string_view problem) {
  std::fprintf(stderr,
               "orvn-cmd: %.*s\nusage: orvn-cmd [--ca FILE] [--connect-to HOST=127.0.0.1:PORT]... "
               "[--update-key HEX] [--setup-hook] (NAME [JSON] | --session)\n",
               static_cast<int>(problem.size()), problem.data());
  std::exit(2);
}

std::string connect_to_entry(std::string_view text) {
  auto entry = test::connect_to_entry(text);
  if (!entry) usage(fmt::format("--connect-to wants HOST=127.0.0.1:PORT, not {}", text));
  return std::move(*entry);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--session") {
      o.session = true;
    } else if (a == "--setup-hook") {
      o.setup_hook = true;
    } else if (a == "--ca" || a == "--connect-to" || a == "--update-key") {
      if (i + 1 >= argc) usage(fmt::format("{} needs a value", a));
      const std::string_view value = argv[++i];
      if (a == "--ca")
        o.http.ca_file = value;
      else if (a == "--update-key")
        o.update.public_key = value;
      else
        o.http.connect_to.push_back(connect_to_entry(value));
    } else {
      o.positional.push_back(a);
    }
  }
  if (o.session ? !o.positional.empty() : (o.positional.empty() || o.positional.size() > 2)) {
    usage("give one command name and at most one JSON argument object, or --session");
  }
  return o;
}

int run_one(const Options& o, PrintOutbox& outbox, const CommandEnv& env) {
  const std::string name(o.positional[0]);
  auto args = parse_args(o.positional.size() > 1 ? o.positional[1] : "{}");
  if (!args) usage(fmt::format("the arguments are not JSON: {}", args.error()));
  const RequestId id = outbox.register_id("null");
  if (!dispatch_command(Request(id, name, std::move(*args), outbox), env)) {
    outbox.post(Reply{id, Refusal{not_found_text(name)}});
  }
  env.runtime.wait_idle();
  return outbox.failed() ? 1 : 0;
}

// Checks one session line and dispatches it.
void run_line(std::string_view line, PrintOutbox& outbox, const CommandEnv& env) {
  auto request = json::parse(line);
  std::string id_text = "null";
  auto refuse = [&](std::string_view problem) {
    outbox.post(Reply{outbox.register_id(id_text), Refusal{fmt::format("orvn-cmd: {}", problem)}});
  };
  if (!request) return refuse(fmt::format("the line is not JSON: {}", request.error()));
  make_keys_unique(*request);
  const json::Value *id = nullptr, *cmd = nullptr, *args = nullptr;
  for (const json::Member& m : request->members) {
    if (m.key == "id")
      id = &m.value;
    else if (m.key == "cmd")
      cmd = &m.value;
    else if (m.key == "args")
      args = &m.value;
  }
  if (id) id_text = json_text(*id);
  if (!request->is_object() || !cmd || !cmd->is_string()) {
    return refuse("a request line is {\"id\":…,\"cmd\":NAME,\"args\":{…}}");
  }
  const RequestId rid = outbox.register_id(id_text);
  json::Value arguments = args ? *args : json::Value{.type = json::Value::Type::Object};
  if (!dispatch_command(Request(rid, cmd->string, std::move(arguments), outbox), env)) {
    outbox.post(Reply{rid, Refusal{not_found_text(cmd->string)}});
  }
}

int run_session(PrintOutbox& outbox, const CommandEnv& env) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    run_line(line, outbox, env);
  }
  env.runtime.wait_idle();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // As the program does.
  tune_allocator();
  const Options options = parse_options(argc, argv);
  PrintOutbox outbox(options.session);
  HeadlessApp app(outbox);
  // Catalog builds tell the pages what they fetch through this slot.
  set_app_handle(app);
  Shared shared(options.http, {}, options.update);
  // As in the program: every host check sees the hosts the user approved.
  shared.approve_hosts(load_repo_settings(manager_data_dir()).approvedHosts);
  Runtime runtime;
  const CommandEnv env{shared, app, runtime};
  if (options.setup_hook) setup_hook(app);
  // Every task has ended: what is left is freeing the catalog and the rest,
  // which costs a large catalog's build a tenth of its time and changes
  // nothing; the program itself ends the same way.
  app.request_exit(options.session ? run_session(outbox, env) : run_one(options, outbox, env));
}
