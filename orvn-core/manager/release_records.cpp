/*
 * Reads two downloaded JSON bodies into records, and keeps the self-update state in a JSON store
 * whose file the caller names.
 */
#include "manager/release_records.hpp"

#include "manager/store.hpp"

namespace orvn {
namespace {

const JsonStore<UpdateState> kUpdateStateStore{"update-state.json", &parse_record<UpdateState>,
                                               &encode_pretty<UpdateState>};

// Keeps the reader's message in the error, which `parse_record` drops.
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
  return kUpdateStateStore.load_file(file).value_or(UpdateState{});
}

Status save_update_state(const std::filesystem::path& file, const UpdateState& state) {
  // Going through the change means an unreadable file refuses the save, although the old state is
  // overwritten unseen.
  return change_update_state_file(file, [&](UpdateState& stored) { stored = state; });
}

Status change_update_state_file(const std::filesystem::path& file,
                           const std::function<void(UpdateState&)>& change) {
  auto stored = kUpdateStateStore.begin_file(file);
  if (!stored) return fail(std::move(stored.error()));
  UpdateState state = stored->stored().value_or(UpdateState{});
  // Runs with the store's mutex held, so `change` must not save or change this state itself: that
  // would wait on the same mutex.
  change(state);
  return stored->commit(state);
}

}  // namespace orvn
