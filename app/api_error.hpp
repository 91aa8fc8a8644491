// The error record of every failed command, and how the core's errors and
// other failures become one. The message is shown to the user as it is, so
// it is always the failing operation's own text.
#pragma once

#include <string>
#include <string_view>

#include "manager/error.hpp"

namespace orvn::app {

// Never built from outside data: only these nine codes reach the pages.
enum class ApiCode {
  Offline,
  HostNotAllowed,
  Checksum,
  ReaperRunning,
  NotFound,
  Unsupported,
  Registry,
  Cancelled,
  Other,
};

std::string_view api_code_text(ApiCode code);

struct ApiError {
  ApiCode code = ApiCode::Other;
  std::string message;

  bool operator==(const ApiError&) const = default;
};

// The code follows the error's kind; every network failure, the refusal of
// offline mode included, reads as "offline" to the pages.
ApiError to_api_error(const CoreError& error);

// A failure that is no core error: a task that ended abnormally, a shell
// service that reported one.
ApiError display_error_to_api_error(std::string_view text);

ApiError outside_managed_folders_error();

// "{kind} not found": the pages must not learn which id was asked for.
ApiError not_found_error(std::string_view kind_word);

// {"code":…,"message":…}, compact.
std::string api_error_json(const ApiError& error);

}  // namespace orvn::app
