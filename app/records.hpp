// The JSON of command results. Every result is one compact UTF-8 text:
// declared records keep their declared key order, maps and map-built
// objects come out in ascending byte order of their keys, absent values are
// null and never left out, and texts are escaped only where JSON requires
// (quotation mark, reverse solidus, control characters; "\u00xx" in lower
// case for the controls without a short escape).
#pragma once

#include <expected>
#include <string_view>

#include "bridge.hpp"
#include "json/json.hpp"

namespace orvn::app {

template <class T>
Ok ok_record(const T& result) {
  return Ok{json::to_compact(result)};
}
inline Ok ok_null() { return Ok{"null"}; }

// Answers the record of a result that holds one, or its error.
template <class T>
void answer_result(Request& r, const std::expected<T, ApiError>& result) {
  r.answer(result ? Answer(ok_record(*result)) : Answer(result.error()));
}

// The application information as its compact JSON object.
std::string app_info_json();

}  // namespace orvn::app
