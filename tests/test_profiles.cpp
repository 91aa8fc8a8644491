// Profiles, pins and notes: the built-in profiles, the refusals with their
// texts, the stores' invariants, and fresh ids for new profiles.
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "manager/profiles.hpp"
#include "support/testutil.hpp"

namespace fs = std::filesystem;
using namespace orvn;
using orvn::test::read_file;
using orvn::test::TempDir;
using orvn::test::write_file;

namespace {

// Exercises the JSON-backed stores of profiles, pins and notes through their public functions,
// with a temporary directory in each test so that no stored state passes from one to the next. A
// test either seeds the store's file by hand or builds it up with calls, and then checks the
// returned value, a fresh load or the text on disk. Within a test the calls build on each other's
// files, so their order matters. The text comparisons also fix the key order and the two-space
// indentation, so a change of output format shows up here.
Profile user_profile(std::string id, std::string name = "Mine") {
  return Profile{std::move(id), std::move(name), false, {"reaper", "pw:*"}, true};
}

std::vector<std::string> ids_of(const std::vector<Profile>& profiles) {
  std::vector<std::string> ids;
  for (const Profile& p : profiles) ids.push_back(p.id);
  return ids;
}

// `n` copies of a character that takes `bytes` bytes in UTF-8.
std::string repeat(std::string_view ch, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += ch;
  return s;
}

}  // namespace

TEST(Profiles, BuiltInProfilesComeFirstAndCannotBeShadowed) {
  TempDir dir;
  auto all = all_profiles(dir.path());
  // Must be an ASSERT: the checks below index all[0] and all[1], which a shorter list would not
  // have.
  ASSERT_EQ(ids_of(all), (std::vector<std::string>{"essentials", "minimal"}));
  EXPECT_EQ(all[0].name, "Producer Essentials");
  EXPECT_EQ(all[0].components,
            (std::vector<std::string>{"reaper", "ext:reapack", "ext:reaper-oss_SWS.ext", "ext:reaper_imgui.ext",
                                      "ext:js_ReaScriptAPI.ext", "pw:*"}));
  EXPECT_TRUE(all[0].builtin && all[0].theme);
  EXPECT_EQ(all[1], (Profile{"minimal", "Minimal", true, {"reaper", "ext:reapack"}, false}));

  // The first record claims a built-in id and has to be left out of the listing. The second is
  // written as an array, its values taken by position as id, name, builtin, components and theme.
  write_file(dir / "profiles.json",
             R"([{"id":"minimal","name":"Fake","builtin":false,"components":[],"theme":false},
                 ["mine","Mine",false,["reaper"],true]])");
  EXPECT_EQ(ids_of(all_profiles(dir.path())), (std::vector<std::string>{"essentials", "minimal", "mine"}));
  // The ids alone would look the same if the stored record had replaced the built-in one; the name
  // tells "Minimal" from "Fake".
  EXPECT_EQ(all_profiles(dir.path())[1].name, "Minimal");
}

TEST(Profiles, RefusalsNameTheProfileAndWriteNothing) {
  TempDir dir;
  // The id "x" is free, so only the flag can cause this refusal. The next case is the reverse: the
  // flag is off and only the id collides.
  Profile flagged = user_profile("x");
  flagged.builtin = true;
  const std::pair<Profile, std::string> refused[] = {
      {flagged, "unsupported: profile is built in: x"},
      {user_profile("essentials"), "unsupported: profile is built in: essentials"},
  };
  for (const auto& [profile, message] : refused) {
    auto r = upsert_profile(dir.path(), profile);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), message);
  }
  EXPECT_EQ(delete_user_profile(dir.path(), "minimal").error().message(),
            "unsupported: profile is built in: minimal");
  auto missing = delete_user_profile(dir.path(), "nope");
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(), "not found: profile nope");
  EXPECT_FALSE(fs::exists(dir / "profiles.json"));
}

TEST(Profiles, UpsertKeepsPlacesAndNeverStoresBuiltin) {
  TempDir dir;
  ASSERT_TRUE(upsert_profile(dir.path(), user_profile("a")));
  ASSERT_TRUE(upsert_profile(dir.path(), user_profile("b")));
  // Same id as the first profile, so the upsert replaces it where it stands: the order stays a, b
  // and does not become b, a.
  Profile renamed = user_profile("a", "Renamed");
  ASSERT_TRUE(upsert_profile(dir.path(), renamed));
  auto stored = load_user_profiles(dir.path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(ids_of(*stored), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*stored)[0].name, "Renamed");
  EXPECT_FALSE((*stored)[0].builtin);
  EXPECT_TRUE(read_file(dir / "profiles.json").starts_with("[\n  {\n    \"id\": \"a\",\n    \"name\""));

  ASSERT_TRUE(delete_user_profile(dir.path(), "a"));
  EXPECT_EQ(ids_of(*load_user_profiles(dir.path())), (std::vector<std::string>{"b"}));
}

TEST(Profiles, EachProfileSavedWithoutAnIdIsAddedUnderAFreshId) {
  TempDir dir;
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // An empty id asks for a new one. The name supplies its middle part: "My Mix: Live!" is
    // lowercased and its punctuation and spaces shrink to single hyphens, giving "my-mix-live".
    auto stored = upsert_profile(dir.path(), user_profile("", "My Mix: Live!"));
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_TRUE(stored->id.starts_with("user-my-mix-live-")) << stored->id;
    ids.insert(stored->id);
  }
  // The set drops duplicates, so three entries after three saves under one name prove that the ids
  // differ.
  EXPECT_EQ(ids.size(), 3u);
  auto listed = ids_of(*load_user_profiles(dir.path()));
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), ids);
  // "***" leaves nothing usable for the id, so "profile" stands in; 13 is the length of
  // "user-profile-".
  EXPECT_EQ(upsert_profile(dir.path(), user_profile("", "***"))->id.substr(0, 13), "user-profile-");
}

TEST(Profiles, DamagedFileListsAsEmptyAndIsKeptAsideByTheNextChange) {
  TempDir dir;
  const std::string damaged = R"([{"id":"a","name":"A","builtin":false,"components":[]}])";  // no theme
  write_file(dir / "profiles.json", damaged);
  // Loading the user profiles reports the damage, while the combined listing carries on with just
  // the two built-in ones.
  EXPECT_FALSE(load_user_profiles(dir.path()));
  EXPECT_EQ(all_profiles(dir.path()).size(), 2u);
  // A refused change moves nothing.
  EXPECT_FALSE(delete_user_profile(dir.path(), "a"));
  EXPECT_EQ(read_file(dir / "profiles.json"), damaged);

  // The store starts again from an empty list, so "b" ends up alone and "a" survives only in the
  // copy set aside.
  ASSERT_TRUE(upsert_profile(dir.path(), user_profile("b")));
  EXPECT_EQ(ids_of(*load_user_profiles(dir.path())), (std::vector<std::string>{"b"}));
  // Exactly one copy: the refused delete must not have made any, and the upsert must make one.
  int copies = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename().native().starts_with("profiles.json.corrupt-")) {
      ++copies;
      EXPECT_EQ(read_file(e.path()), damaged);
    }
  }
  EXPECT_EQ(copies, 1);
}

TEST(Pins, PinOnceUnpinAllAndDropEmptyInstallations) {
  TempDir dir;
  EXPECT_TRUE(pins_of_install(dir.path(), "standard").empty());
  ASSERT_TRUE(store_pin(dir.path(), "standard", "ext:reapack", true));
  // Pinning again succeeds but adds nothing, so the list below holds "ext:reapack" once.
  ASSERT_TRUE(store_pin(dir.path(), "standard", "ext:reapack", true));
  ASSERT_TRUE(store_pin(dir.path(), "standard", "reaper", true));
  ASSERT_TRUE(store_pin(dir.path(), "p-1", "reaper", true));
  EXPECT_EQ(pins_of_install(dir.path(), "standard"), (std::vector<std::string>{"ext:reapack", "reaper"}));

  // Unpinning something that was never pinned is a success and leaves the "reaper" pin of p-1
  // alone. Only when that last pin goes does the p-1 key vanish too.
  ASSERT_TRUE(store_pin(dir.path(), "p-1", "never-pinned", false));
  EXPECT_EQ(load_pins(dir.path()).size(), 2u);
  ASSERT_TRUE(store_pin(dir.path(), "p-1", "reaper", false));
  EXPECT_EQ(load_pins(dir.path()), (PinMap{{"standard", {"ext:reapack", "reaper"}}}));

  // Unpinning takes out every occurrence, also of a list written by hand.
  write_file(dir / "pins.json", R"({"z":["a"],"x":["b","a","b"],"x":["a","b","a"]})");
  // Of the two "x" lists the later one counts: a, b, a without both a's leaves one b. Had the
  // first list counted, two b's would remain. The rewritten file also has its keys sorted, x
  // before z.
  ASSERT_TRUE(store_pin(dir.path(), "x", "a", false));
  EXPECT_EQ(read_file(dir / "pins.json"),
            "{\n  \"x\": [\n    \"b\"\n  ],\n  \"z\": [\n    \"a\"\n  ]\n}");
}

TEST(Notes, LimitsAreCountedInCharactersAfterTrimming) {
  TempDir dir;
  struct Case {
    std::string key;
    std::string note;
    std::uint32_t rating;
    const char* refusal;  // nullptr: accepted
  };
  // The key and note limits are tried on both sides, 400 and 401, 2000 and 2001. The last row has
  // 2003 characters in 4003 bytes before trimming and exactly 2000 characters after it. Accepted
  // rows with an empty note carry a rating of 1, because an empty note with rating 0 means
  // removal.
  const Case cases[] = {
      {"   ", "x", 1, "unsupported: the note belongs to an unknown entry"},
      {repeat("k", 400), "", 1, nullptr},
      {repeat("k", 401), "", 1, "unsupported: the note belongs to an unknown entry"},
      {repeat("\xE9\x9F\xB3", 400), "", 1, nullptr},  // 400 CJK characters, 1200 bytes
      {fmt::format(" {}\xE2\x80\x83", repeat("k", 399)), "", 1, nullptr},  // white space around is not counted
      {"pkg:a", "", 6, "unsupported: the rating is 1 to 5 stars"},
      {"pkg:a", repeat("n", 2000), 0, nullptr},
      {"pkg:a", repeat("n", 2001), 0, "unsupported: the note is too long (at most 2000 characters)"},
      {"pkg:a", fmt::format("\n{}  ", repeat("\xC3\xA9", 2000)), 0, nullptr},
  };
  for (const auto& c : cases) {
    auto r = store_note(dir.path(), c.key, c.note, c.rating);
    if (c.refusal) {
      // Stops the test before error() is read from a result that succeeded.
      ASSERT_FALSE(r) << c.key.size();
      EXPECT_EQ(r.error().message(), c.refusal);
    } else {
      EXPECT_TRUE(r) << c.key.size() << " " << (r ? "" : r.error().message());
    }
  }
}

TEST(Notes, SetClearAndTheLimitOfStoredNotes) {
  TempDir dir;
  auto notes = store_note(dir.path(), "  repo:x ", "  fine  ", 0);
  ASSERT_TRUE(notes);
  EXPECT_EQ(*notes, (NoteMap{{"repo:x", Note{"fine", 0}}}));
  // A rating alone is enough to keep an entry, even with an empty note.
  ASSERT_TRUE(store_note(dir.path(), "pkg:y", "", 3));
  EXPECT_EQ(load_notes(dir.path()).at("pkg:y"), (Note{"", 3}));
  // The blank note trims to nothing and the rating is 0, so the entry is removed; the result is
  // the whole remaining map.
  notes = store_note(dir.path(), "repo:x", " ", 0);
  EXPECT_EQ(*notes, (NoteMap{{"pkg:y", Note{"", 3}}}));
  EXPECT_EQ(read_file(dir / "notes.json"), "{\n  \"pkg:y\": {\n    \"note\": \"\",\n    \"rating\": 3\n  }\n}");

  // At 5000 notes a new key is refused; an existing one can still change or go.
  NoteMap full;
  for (int i = 0; i < 5000; ++i) full.emplace(fmt::format("k{}", i), Note{"n", 1});
  write_file(dir / "notes.json", json::to_pretty(full));
  auto refused = store_note(dir.path(), "new", "n", 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported: too many notes; delete some first");
  EXPECT_TRUE(store_note(dir.path(), "k1", "changed", 2));
  // Removal still works at the limit: 5000 entries less k2 leave 4999.
  EXPECT_EQ(store_note(dir.path(), "k2", "", 0)->size(), 4999u);
}

TEST(Notes, ReadingRules) {
  TempDir dir;
  write_file(dir / "notes.json", R"({"a":{"note":"x"},"b":["y"],"c":{},"a":{"rating":2}})");
  // The second "a" replaces the first as a whole instead of merging with it, so the note is empty
  // and not "x". Fields left out become an empty note or rating 0, in the array form of "b" too.
  EXPECT_EQ(load_notes(dir.path()), (NoteMap{{"a", Note{"", 2}}, {"b", Note{"y", 0}}, {"c", Note{"", 0}}}));
  write_file(dir / "notes.json", R"({"a":{"note":"x","rating":300},"b":{"note":"y"}})");
  EXPECT_TRUE(load_notes(dir.path()).empty()) << "one bad record spoils the whole file";
  // A field repeated inside one record is an error, unlike the repeated entry key accepted above.
  write_file(dir / "notes.json", R"({"a":{"note":"x","note":"y"}})");
  EXPECT_TRUE(load_notes(dir.path()).empty());
}
