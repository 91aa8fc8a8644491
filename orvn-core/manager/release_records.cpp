#include "manager/release_records.hpp"

namespace orvn {
namespace {

template <class T>
Result<T> read_or_parse_error(std::string_view text, const char* context) {
  auto r = json::from_text<T>(text);
  if (!r) return fail(CoreError::parse(context, std::move(r.error())));
  return std::move(*r);
}

}  // namespace

Result<RawRelease> read_raw_release(std::string_view body) {
  return read_or_parse_error<RawRelease>(body, "github release");
}

Result<Manifest> read_manifest(std::string_view body) {
  return read_or_parse_error<Manifest>(body, "builds.json");
}

UpdateState read_update_state(std::string_view text) {
  return json::from_text<UpdateState>(text).value_or(UpdateState{});
}

}  // namespace orvn
