/*
 * Normalises the arguments of a call, carries the call as a move-only Request and posts its answer
 * to the Outbox. The flag answered_ decides who still owes a reply: answering sets it, and the
 * destructor posts an error when it is unset. Events go through the same outbox but carry no
 * request id.
 */
#include "bridge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace orvn::app {

std::expected<json::Value, std::string> parse_args(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  make_keys_unique(*value);
  return value;
}

void make_keys_unique(json::Value& value) {
  for (json::Value& item : value.items) make_keys_unique(item);
  if (!value.is_object()) return;
  auto& members = value.members;
  for (json::Member& m : members) make_keys_unique(m.value);
  // Stability keeps equal keys in written order, which the pass below relies on: b=1, a=2, b=3
  // sorts to a=2, b=1, b=3 and ends as a=2, b=3.
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  // Of a run of equal keys the last one, the one written later, stays.
  auto kept = members.begin();
  for (auto it = members.begin(); it != members.end(); ++it) {
    const auto next = std::next(it);
    if (next != members.end() && next->key == it->key) continue;
    if (kept != it) *kept = std::move(*it);
    ++kept;
  }
  members.erase(kept, members.end());
}

std::string not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

Request::Request(RequestId id, std::string command, json::Value args, Outbox& outbox)
    : id_(id), command_(std::move(command)), args_(std::move(args)), outbox_(&outbox) {}

Request::Request(Request&& other) noexcept
    : id_(other.id_),
      command_(std::move(other.command_)),
      args_(std::move(other.args_)),
      outbox_(other.outbox_),
      answered_(other.answered_) {
  // Without this the moved-from request would post a second reply under the same id when
  // destroyed.
  other.answered_ = true;
}

Request::~Request() {
  if (!answered_) {
    answer(display_error_to_api_error(fmt::format("{} ended without an answer", command_)));
  }
}

const json::Value* Request::arg(std::string_view key) const {
  for (const json::Member& m : args_.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

void Request::answer(Answer answer) {
  if (answered_) return;
  // Set before posting, so that a post that throws does not make the destructor answer again.
  answered_ = true;
  outbox_->post(Reply{id_, std::move(answer)});
}

void OutboxApp::emit(std::string_view event, std::string payload_json) {
  outbox_.post(Event{std::string(event), std::move(payload_json)});
}

void OutboxApp::request_exit(int code) {
  // _Exit need not flush the stdio buffers, so this must come first; a null argument flushes all
  // output streams.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace orvn::app
