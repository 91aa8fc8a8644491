// Profiles, notes and pins: each a thin layer over one store operation that
// answers the store's new state, so the pages replace their copy at once.
#include "args.hpp"
#include "commands/commands.hpp"
#include "manager/folders.hpp"
#include "manager/profiles.hpp"
#include "records.hpp"

namespace orvn::app::commands {

void list_profiles(Request& r, const CommandEnv&) {
  r.answer(ok_record(all_profiles(manager_data_dir())));
}

void save_profile(Request& r, const CommandEnv&) {
  auto args = read_args(r, required<Profile>("profile"));
  if (!args) return;
  const auto data_dir = manager_data_dir();
  // The list is read back only after the write succeeds, and from the same folder, so the answer
  // comes from the store and not from the profile the page sent.
  if (auto stored = upsert_profile(data_dir, std::get<0>(*args)); !stored) {
    return r.answer(to_api_error(stored.error()));
  }
  r.answer(ok_record(all_profiles(data_dir)));
}

void delete_profile(Request& r, const CommandEnv&) {
  auto args = read_args(r, required<std::string>("id"));
  if (!args) return;
  const auto data_dir = manager_data_dir();
  // A failed delete answers the error alone, without a list.
  if (auto deleted = delete_user_profile(data_dir, std::get<0>(*args)); !deleted) {
    return r.answer(to_api_error(deleted.error()));
  }
  r.answer(ok_record(all_profiles(data_dir)));
}

void list_notes(Request& r, const CommandEnv&) {
  r.answer(ok_record(load_notes(manager_data_dir())));
}

void set_note(Request& r, const CommandEnv&) {
  // The order must match the binding below: key and note are both strings, so swapping them would
  // still compile and pass each in the other's place.
  auto args = read_args(r, required<std::string>("key"), required<std::string>("note"),
                        required<std::uint8_t>("rating"));
  if (!args) return;
  const auto& [key, note, rating] = *args;
  // store_note itself returns the notes to answer with, so no second read follows as it does for
  // profiles.
  auto notes = store_note(manager_data_dir(), key, note, rating);
  if (!notes) return r.answer(to_api_error(notes.error()));
  r.answer(ok_record(*notes));
}

void set_pinned(Request& r, const CommandEnv&) {
  // The two ids are both strings as well, so only their order tells them apart.
  auto args = read_args(r, required<std::string>("installId"), required<std::string>("id"),
                        required<bool>("pinned"));
  if (!args) return;
  const auto& [install_id, component_id, pinned] = *args;
  if (auto stored = store_pin(manager_data_dir(), install_id, component_id, pinned); !stored) {
    return r.answer(to_api_error(stored.error()));
  }
  // Success carries no data, so the caller gets no pin state back.
  r.answer(ok_null());
}

}  // namespace orvn::app::commands
