#include "manager/release_records.hpp"


#include "manager/durable_write.hpp"
#include "manager/paths.hpp"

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

UpdateState load_update_state(const std::filesystem::path& file) {
  const auto text = read_file_bytes(file);
  if (!text) return {};
  return json::from_text<UpdateState>(*text).value_or(UpdateState{});
}

// Replaced whole rather than rewritten in place, so a failed write cannot
// leave a torn file that would forget a downloaded build.
Status save_update_state(const std::filesystem::path& file, const UpdateState& state) {
  return replace_file_atomically(file, json::to_pretty(state), kStoreFileWrite);
}

}  // namespace orvn
