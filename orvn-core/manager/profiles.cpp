/*
 * Keeps profiles, pins and notes in three JSON files, each behind its own store object. The
 * built-in profiles live in code and are put in front of the stored ones when listing; the edit
 * functions refuse to change or delete them. Edits begin a change, alter a copy of the stored
 * content and commit it, so an early return writes nothing. When a store has no content to give,
 * readers and edits go on with an empty list or map.
 */
#include "manager/profiles.hpp"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "manager/store.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

const JsonStore<std::vector<Profile>> kProfilesStore{
    "profiles.json", &parse_record<std::vector<Profile>>, &encode_pretty<std::vector<Profile>>};
const JsonStore<PinMap> kPinsStore{"pins.json", &parse_record<PinMap>, &encode_pretty<PinMap>};
const JsonStore<NoteMap> kNotesStore{"notes.json", &parse_record<NoteMap>, &encode_pretty<NoteMap>};

constexpr std::string_view kEssentials = "essentials";
constexpr std::string_view kMinimal = "minimal";
constexpr std::size_t kMaxSlugChars = 24;

std::vector<Profile> builtin_profiles() {
  return {
      Profile{std::string(kEssentials),
              "Producer Essentials",
              true,
              {"reaper", "ext:reapack", "ext:reaper-oss_SWS.ext", "ext:reaper_imgui.ext",
               "ext:js_ReaScriptAPI.ext", "pw:*"},
              true},
      Profile{std::string(kMinimal), "Minimal", true, {"reaper", "ext:reapack"}, false},
  };
}

bool is_builtin_id(std::string_view id) { return id == kEssentials || id == kMinimal; }

CoreError builtin_refusal(std::string_view id) {
  return CoreError::unsupported(fmt::format("profile is built in: {}", id));
}

// The name in lower-case ASCII letters and digits, other runs as one "-".
std::string slug_of(std::string_view name) {
  // "My Mix #2" becomes "my-mix-2": the space gives a "-", and the "#" after the second space adds
  // none because one already stands at the end.
  std::string slug;
  for (char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    const bool upper = c >= 'A' && c <= 'Z';
    if (alnum || upper) {
      // The limit is tested only before a letter or digit, so a "-" may briefly exceed it;
      // trailing ones are dropped below, and the result has at most 24 characters.
      if (slug.size() >= kMaxSlugChars) break;
      slug += upper ? static_cast<char>(c - 'A' + 'a') : c;
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // A name without ASCII letters or digits leaves nothing, so a fixed word takes its place.
  return slug.empty() ? "profile" : slug;
}

// A random suffix rather than a counter: an id once given never returns
// after a delete, so the pages never mistake a new profile for an old one.
std::string fresh_profile_id(std::string_view name, const std::vector<Profile>& stored) {
  std::random_device random;
  const std::string slug = slug_of(name);
  while (true) {
    // For the slug "my-mix-2" and the random value 42 the id is "user-my-mix-2-0000002a". The
    // "user-" prefix keeps it apart from the built-in ids.
    std::string id = fmt::format("user-{}-{:08x}", slug, random());
    const bool taken =
        std::ranges::any_of(stored, [&](const Profile& p) { return p.id == id; });
    if (!taken) return id;
  }
}

// Characters are Unicode scalar values; the texts come from the JSON reader, so are UTF-8.
std::size_t char_count(std::string_view text) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the two bytes C3 A9 of
  // "é" count as one character.
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::vector<Profile> all_profiles(const fs::path& data_dir) {
  std::vector<Profile> profiles = builtin_profiles();
  for (Profile& p : load_user_profiles(data_dir).value_or(std::vector<Profile>{})) {
    // A stored profile that carries a built-in id is left out, so each built-in id appears once
    // and with the content from code.
    if (!is_builtin_id(p.id)) profiles.push_back(std::move(p));
  }
  return profiles;
}

std::optional<std::vector<Profile>> load_user_profiles(const fs::path& data_dir) {
  return kProfilesStore.load(data_dir);
}

Status save_user_profiles(const fs::path& data_dir, const std::vector<Profile>& profiles) {
  return kProfilesStore.save(data_dir, profiles);
}

Result<Profile> upsert_profile(const fs::path& data_dir, const Profile& profile) {
  // The flag and the id are both tested, since a caller could send a built-in id with the flag
  // cleared.
  if (profile.builtin || is_builtin_id(profile.id)) return fail(builtin_refusal(profile.id));
  auto change = kProfilesStore.begin(data_dir);
  if (!change) return fail(std::move(change.error()));
  std::vector<Profile> profiles = change->stored().value_or(std::vector<Profile>{});
  Profile stored = profile;
  stored.builtin = false;
  // The id is made inside the change, so it is compared with the same list that is about to be
  // written.
  if (stored.id.empty()) stored.id = fresh_profile_id(stored.name, profiles);
  auto same = std::ranges::find_if(profiles, [&](const Profile& p) { return p.id == stored.id; });
  if (same != profiles.end()) *same = stored;
  else profiles.push_back(stored);
  if (auto written = change->commit(profiles); !written) return fail(std::move(written.error()));
  // The stored copy is returned because it carries the new id, which the caller's profile lacks.
  return stored;
}

Status delete_user_profile(const fs::path& data_dir, std::string_view id) {
  if (is_builtin_id(id)) return fail(builtin_refusal(id));
  auto change = kProfilesStore.begin(data_dir);
  if (!change) return fail(std::move(change.error()));
  std::vector<Profile> profiles = change->stored().value_or(std::vector<Profile>{});
  auto found = std::ranges::find_if(profiles, [&](const Profile& p) { return p.id == id; });
  if (found == profiles.end()) return fail(CoreError::not_found(fmt::format("profile {}", id)));
  // A stored record marked as built in is refused as well, even though its id is not one of the
  // two in code.
  if (found->builtin) return fail(builtin_refusal(id));
  profiles.erase(found);
  return change->commit(profiles);
}

PinMap load_pins(const fs::path& data_dir) { return kPinsStore.load(data_dir).value_or(PinMap{}); }

std::vector<std::string> pins_of_install(const fs::path& data_dir, std::string_view install_id) {
  PinMap pins = load_pins(data_dir);
  auto found = pins.find(std::string(install_id));
  if (found == pins.end()) return {};
  return std::move(found->second);
}

Status store_pin(const fs::path& data_dir, std::string_view install_id,
                 std::string_view component_id, bool pinned) {
  auto change = kPinsStore.begin(data_dir);
  if (!change) return fail(std::move(change.error()));
  PinMap pins = change->stored().value_or(PinMap{});
  // Looking up an unknown installation creates an empty list here; if it is still empty after the
  // edit, the entry is removed again before the commit.
  std::vector<std::string>& list = pins[std::string(install_id)];
  if (pinned) {
    // A component already pinned is not added twice.
    if (std::ranges::find(list, component_id) == list.end()) list.emplace_back(component_id);
  } else {
    std::erase(list, component_id);
  }
  if (list.empty()) pins.erase(std::string(install_id));
  return change->commit(pins);
}

NoteMap load_notes(const fs::path& data_dir) {
  return kNotesStore.load(data_dir).value_or(NoteMap{});
}

Result<NoteMap> store_note(const fs::path& data_dir, std::string_view key, std::string_view note,
                           std::uint32_t rating) {
  // Trimming makes " a " and "a" the same note.
  const std::string_view trimmed_key = trim_unicode_white_space(key);
  if (trimmed_key.empty() || char_count(trimmed_key) > kMaxNoteKeyChars) {
    return fail(CoreError::unsupported("the note belongs to an unknown entry"));
  }
  // Zero passes and means no rating. The range is checked before the value is narrowed to eight
  // bits below, where 256 would turn into 0.
  if (rating > 5) return fail(CoreError::unsupported("the rating is 1 to 5 stars"));
  const std::string_view trimmed_note = trim_unicode_white_space(note);
  if (char_count(trimmed_note) > kMaxNoteChars) {
    return fail(CoreError::unsupported(
        fmt::format("the note is too long (at most {} characters)", kMaxNoteChars)));
  }

  auto change = kNotesStore.begin(data_dir);
  if (!change) return fail(std::move(change.error()));
  NoteMap notes = change->stored().value_or(NoteMap{});
  const std::string k(trimmed_key);
  // An empty note with no rating is a deletion, and erasing a key that is not there does no harm.
  if (trimmed_note.empty() && rating == 0) {
    notes.erase(k);
  } else {
    // The limit applies only to new keys, so existing notes can still be edited when the map is
    // full.
    if (!notes.contains(k) && notes.size() >= kMaxNotes) {
      return fail(CoreError::unsupported("too many notes; delete some first"));
    }
    notes.insert_or_assign(k, Note{std::string(trimmed_note), static_cast<std::uint8_t>(rating)});
  }
  if (auto written = change->commit(notes); !written) return fail(std::move(written.error()));
  return notes;
}

}  // namespace orvn
