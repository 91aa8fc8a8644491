/*
 * Turns failures into ApiError records and writes those records as compact JSON. A core error gets
 * its code from a table looked up by its kind, while the other builders set the code themselves.
 * The code stays an enum value until api_error_json asks api_code_text for its word. No state is
 * kept between calls.
 */
#include "api_error.hpp"

#include <fmt/format.h>

#include <array>

#include "json/json.hpp"

namespace orvn::app {

namespace {

// Indexed by ErrorKind, in its declaration order.
constexpr std::array<ApiCode, 11> API_ERROR_CODES = {
    ApiCode::Offline,         // Network
    ApiCode::HostNotAllowed,  // HostNotAllowed
    ApiCode::Checksum,        // Checksum
    ApiCode::Other,           // Parse
    ApiCode::ReaperRunning,   // ReaperRunning
    ApiCode::NotFound,        // NotFound
    ApiCode::Unsupported,     // Unsupported
    ApiCode::Registry,        // Registry
    ApiCode::Other,           // Io
    ApiCode::Cancelled,       // Cancelled
    ApiCode::Other,           // Other
};

}  // namespace

std::string_view api_code_text(ApiCode code) {
  switch (code) {
    case ApiCode::Offline:
      return "offline";
    case ApiCode::HostNotAllowed:
      return "host_not_allowed";
    case ApiCode::Checksum:
      return "checksum";
    case ApiCode::ReaperRunning:
      return "reaper_running";
    case ApiCode::NotFound:
      return "not_found";
    case ApiCode::Unsupported:
      return "unsupported";
    case ApiCode::Registry:
      return "registry";
    case ApiCode::Cancelled:
      return "cancelled";
    case ApiCode::Other:
      return "other";
  }
  // Reached only by a value outside the enumeration, such as a cast integer.
  return "other";
}

ApiError to_api_error(const CoreError& error) {
  const auto index = static_cast<std::size_t>(error.kind());
  // Kinds are matched by position: index 0 gives Offline and index 4 gives ReaperRunning. A kind
  // inserted in the middle of ErrorKind without a row in the table would shift the later codes.
  // One past the end reads as Other instead of indexing out of bounds.
  const ApiCode code = index < API_ERROR_CODES.size() ? API_ERROR_CODES[index] : ApiCode::Other;
  return {code, error.message()};
}

ApiError display_error_to_api_error(std::string_view text) {
  return {ApiCode::Other, std::string(text)};
}

ApiError outside_managed_folders_error() {
  return {ApiCode::Unsupported, "folder is outside the managed folders"};
}

ApiError not_found_error(std::string_view kind_word) {
  return {ApiCode::NotFound, fmt::format("{} not found", kind_word)};
}

std::string api_error_json(const ApiError& error) {
  json::Out o = json::Out::object();
  o["code"] = std::string(api_code_text(error.code));
  o["message"] = error.message;
  return json::dump_compact(o);
}

}  // namespace orvn::app
