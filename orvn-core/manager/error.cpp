/*
 * Builds the core's errors and turns them into the text a user reads. The factories fill the same
 * few strings, whose meaning depends on the kind, and message() reads them back by that kind, so a
 * factory and its case in the switch must change together. An operating-system error is put into
 * words when the error is made, so message() no longer needs the number.
 */
#include "manager/error.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace orvn {

CoreError CoreError::network(std::string text) { return {ErrorKind::Network, std::move(text)}; }
CoreError CoreError::host_not_allowed(std::string text) {
  return {ErrorKind::HostNotAllowed, std::move(text)};
}
CoreError CoreError::checksum(std::string what, std::string expected, std::string got) {
  return {ErrorKind::Checksum, std::move(what), std::move(expected), std::move(got)};
}
CoreError CoreError::parse(const char* context, std::string message) {
  // The constructor takes no context, so it is set afterwards. detail_ stays empty, which is how
  // message() knows to show context_.
  CoreError e{ErrorKind::Parse, std::move(message)};
  e.context_ = context;
  return e;
}
CoreError CoreError::parse_file(std::string path, std::string message) {
  // The path goes into detail_ and the message into text_, the other way round from Io.
  return {ErrorKind::Parse, std::move(message), std::move(path)};
}
CoreError CoreError::reaper_running(std::string text) {
  return {ErrorKind::ReaperRunning, std::move(text)};
}
CoreError CoreError::not_found(std::string text) { return {ErrorKind::NotFound, std::move(text)}; }
CoreError CoreError::unsupported(std::string text) {
  return {ErrorKind::Unsupported, std::move(text)};
}
CoreError CoreError::registry(std::string text) { return {ErrorKind::Registry, std::move(text)}; }
CoreError CoreError::io(std::string path, std::error_code error) {
  return {ErrorKind::Io, std::move(path), os_error_text(error)};
}
CoreError CoreError::io(std::string path, std::string reason) {
  return {ErrorKind::Io, std::move(path), std::move(reason)};
}
CoreError CoreError::io_errno(std::string path) {
  // errno is read only here, after the caller has built `path`, so nothing in between may change
  // it.
  return io(std::move(path), std::error_code(errno, std::generic_category()));
}
CoreError CoreError::cancelled(std::string text) { return {ErrorKind::Cancelled, std::move(text)}; }
CoreError CoreError::other(std::string sentence) { return {ErrorKind::Other, std::move(sentence)}; }

std::string os_error_text(std::error_code error) {
  // Only these two categories carry system error numbers: ENOENT gives "No such file or directory
  // (os error 2)". Another category's number would mislead, so it is left out.
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    return fmt::format("{} (os error {})", error.message(), error.value());
  }
  return error.message();
}

std::string CoreError::message() const {
  switch (kind_) {
    case ErrorKind::Network: return "network: " + text_;
    case ErrorKind::HostNotAllowed: return "host not allowed: " + text_;
    case ErrorKind::Checksum:
      return fmt::format("checksum mismatch for {}: expected {}, got {}", text_, detail_, got_);
    case ErrorKind::Parse:
      return fmt::format("parse {}: {}", detail_.empty() ? std::string_view(context_) : detail_,
                         text_);
    case ErrorKind::ReaperRunning: return fmt::format("REAPER is running ({}); close it first", text_);
    case ErrorKind::NotFound: return "not found: " + text_;
    case ErrorKind::Unsupported: return "unsupported: " + text_;
    case ErrorKind::Registry: return "registry: " + text_;
    case ErrorKind::Io: return fmt::format("io {}: {}", text_, detail_);
    case ErrorKind::Cancelled: return "cancelled: " + text_;
    case ErrorKind::Other: return text_;
  }
  return text_;
}

}  // namespace orvn
