// The user's small stores: profiles (named sets of components to apply in
// one plan), pins (components that plans leave alone, per installation) and
// notes (a text and a star rating on a catalog entry or a repository).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "manager/error.hpp"

namespace orvn {

struct Profile {
  std::string id;
  std::string name;
  bool builtin = false;
  // "pw:*" stands for every package of the maker's own script repository.
  std::vector<std::string> components;
  bool theme = false;

  bool operator==(const Profile&) const = default;
};

struct Note {
  std::string note;
  // 0 for no rating, else 1 to 5 stars.
  std::uint8_t rating = 0;

  bool operator==(const Note&) const = default;
};

// installation id -> component ids, in the order they were pinned
using PinMap = std::map<std::string, std::vector<std::string>>;
// note key -> note
using NoteMap = std::map<std::string, Note>;

inline constexpr std::size_t kMaxNoteKeyChars = 400;
inline constexpr std::size_t kMaxNoteChars = 2000;
inline constexpr std::size_t kMaxNotes = 5000;

// The two built-in profiles, then the user's (leaving out any that claims a built-in id).
std::vector<Profile> all_profiles(const std::filesystem::path& data_dir);
// Loading never fails: nothing, or the empty map, when the file is missing,
// unreadable or damaged. The saves and changes answer the Io error of a file
// that exists but cannot be read, and change nothing; a damaged file is kept
// aside (manager/store.hpp).
//
// Nothing when profiles.json is missing, unreadable or damaged.
std::optional<std::vector<Profile>> load_user_profiles(const std::filesystem::path& data_dir);
Status save_user_profiles(const std::filesystem::path& data_dir, const std::vector<Profile>& profiles);
// Stores a profile of the user: replaces the one with its id in place, or
// appends it. A profile without an id gets a fresh one, so that every new
// profile the pages create is added rather than replacing the last. Gives
// the profile as stored.
Result<Profile> upsert_profile(const std::filesystem::path& data_dir, const Profile& profile);
Status delete_user_profile(const std::filesystem::path& data_dir, std::string_view id);

PinMap load_pins(const std::filesystem::path& data_dir);
std::vector<std::string> pins_of_install(const std::filesystem::path& data_dir,
                                         std::string_view install_id);
Status store_pin(const std::filesystem::path& data_dir, std::string_view install_id,
                 std::string_view component_id, bool pinned);

NoteMap load_notes(const std::filesystem::path& data_dir);
// Sets, or with an empty note and rating 0 clears, the note of `key`; gives all notes as stored.
Result<NoteMap> store_note(const std::filesystem::path& data_dir, std::string_view key,
                           std::string_view note, std::uint32_t rating);

}  // namespace orvn

namespace orvn::json {

template <>
struct Codec<Profile> : StructCodec<Profile, Codec<Profile>> {
  static constexpr std::string_view expected = "struct Profile";
  static constexpr auto fields =
      std::tuple{field("id", &Profile::id), field("name", &Profile::name),
                 field("builtin", &Profile::builtin), field("components", &Profile::components),
                 field("theme", &Profile::theme)};
};

template <>
struct Codec<Note> : StructCodec<Note, Codec<Note>> {
  static constexpr std::string_view expected = "struct Note";
  static constexpr auto fields =
      std::tuple{defaulted("note", &Note::note), defaulted("rating", &Note::rating)};
};

}  // namespace orvn::json
