// UTC time texts: RFC 3339 with whole seconds for records, and a compact
// form that is safe inside file names.
#pragma once

#include <chrono>
#include <string>

namespace orvn {

// "2026-12-16T07:38:10Z"; parts of a second are dropped.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point time);
std::string utc_now_rfc3339();

// "20261216T073810Z", for names such as "settings.json.corrupt-<stamp>".
std::string format_compact_utc(std::chrono::system_clock::time_point time);
std::string utc_now_compact();

}  // namespace orvn
