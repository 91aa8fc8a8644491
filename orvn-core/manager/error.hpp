// The one error type of the core. Every fallible core operation returns
// Result<T>; the message of an error is what the user reads, unchanged.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace orvn {

enum class ErrorKind {
  Network,
  HostNotAllowed,
  Checksum,
  Parse,
  ReaperRunning,
  NotFound,
  Unsupported,
  Registry,
  Io,
  Cancelled,
  Other,
};

class CoreError {
 public:
  static CoreError network(std::string text);
  static CoreError host_not_allowed(std::string text);
  static CoreError checksum(std::string what, std::string expected, std::string got);
  // `context` names what was being read and is always a constant of the program.
  static CoreError parse(const char* context, std::string message);
  // A file that exists but does not read as what it should hold.
  static CoreError parse_file(std::string path, std::string message);
  static CoreError reaper_running(std::string text);
  static CoreError not_found(std::string text);
  static CoreError unsupported(std::string text);
  static CoreError registry(std::string text);
  static CoreError io(std::string path, std::error_code error);
  // An Io error whose reason is not an operating-system error number.
  static CoreError io(std::string path, std::string reason);
  static CoreError cancelled(std::string text = "cancelled");
  static CoreError other(std::string sentence);

  // The Io error for the current value of errno.
  static CoreError io_errno(std::string path);

  ErrorKind kind() const { return kind_; }
  std::string message() const;

  // The carried values, for callers that need more than the message.
  const std::string& text() const { return text_; }
  const char* parse_context() const { return context_; }

 private:
  CoreError(ErrorKind kind, std::string text, std::string detail = {}, std::string got = {})
      : kind_(kind), text_(std::move(text)), detail_(std::move(detail)), got_(std::move(got)) {}

  ErrorKind kind_;
  // The one text of most kinds; Checksum's `what`, Parse's message, Io's path.
  std::string text_;
  // Checksum's expected value, Io's reason, or the file a Parse error read.
  std::string detail_;
  // Checksum's value found.
  std::string got_;
  // What a Parse error without a file was reading.
  const char* context_ = "";
};

// The display form of an operating-system error: its description and its number.
std::string os_error_text(std::error_code error);

template <class T>
using Result = std::expected<T, CoreError>;
using Status = std::expected<void, CoreError>;

inline std::unexpected<CoreError> fail(CoreError error) { return std::unexpected(std::move(error)); }

}  // namespace orvn
