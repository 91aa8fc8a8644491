// Installation records and installs.json: the exact written form and the reading rules.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "manager/install.hpp"

using namespace orvn;

namespace {

// The platform and the resource folder are fixed, so a test varies just the id and program_dir.
// The written-form test spells these values out again; a change here must be made there too.
Install portable(std::string id, std::optional<std::filesystem::path> program_dir) {
  return Install{std::move(id), "Studio", InstallKind::Portable, Platform::LinuxX86_64,
                 std::move(program_dir), "/music/REAPER"};
}

// Gives the message of a failed read, or "<ok>" when the text is accepted, so a case that wrongly
// passes shows up as a plain text mismatch.
std::string read_error(std::string_view text) {
  auto r = installs_file_from_json(text);
  return r ? "<ok>" : r.error();
}

}  // namespace

TEST(InstallRecords, EnumerationTextsAreExact) {
  EXPECT_EQ(install_kind_text(InstallKind::Standard), "standard");
  EXPECT_EQ(install_kind_text(InstallKind::Portable), "portable");
  EXPECT_EQ(parse_install_kind("portable"), InstallKind::Portable);
  // Matching is by exact case: a capital P names no kind, and the caller gets an empty result.
  EXPECT_FALSE(parse_install_kind("Portable"));

  // The JSON form of a platform is its key, for every platform.
  for (const auto& [platform, key] : kPlatformKeys) {
    EXPECT_EQ(json::to_compact(platform), fmt::format("\"{}\"", key));
  }
}

// The whole text is compared, so key order, two-space indentation and the missing final newline
// are all part of the form. An absent program_dir is written as null, not left out.
TEST(InstallRecords, WrittenInDeclaredOrderWithNullProgramDir) {
  InstallsFile file{true, {portable("p-0123456789ab", std::nullopt)}};
  auto text = installs_file_to_json(file);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "{\n"
            "  \"detected\": true,\n"
            "  \"installs\": [\n"
            "    {\n"
            "      \"id\": \"p-0123456789ab\",\n"
            "      \"label\": \"Studio\",\n"
            "      \"kind\": \"portable\",\n"
            "      \"platform\": \"linux-x86-64\",\n"
            "      \"program_dir\": null,\n"
            "      \"resource_dir\": \"/music/REAPER\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(*installs_file_to_json(InstallsFile{}), "{\n  \"detected\": false,\n  \"installs\": []\n}");
}

TEST(InstallRecords, PathsThatAreNotTextAreRefusedNotMangled) {
  // The byte FF can occur nowhere in UTF-8, and C3 opens a two-byte sequence that is cut off here.
  // Record "a" carries its bad bytes in program_dir and "b" in resource_dir, so both path fields
  // are covered.
  for (auto bad : {portable("a", "/music/\xFF"), portable("b", "/ok")}) {
    if (bad.id == "b") bad.resource_dir = "/res/\xC3";
    auto text = installs_file_to_json(InstallsFile{false, {bad}});
    ASSERT_FALSE(text) << bad.id;
    EXPECT_EQ(text.error().kind(), ErrorKind::Other);
    EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
  }
}

TEST(InstallRecords, ReadingAcceptsTheDocumentedForms) {
  // Missing keys, an absent program_dir, unknown keys and the array forms.
  auto empty = installs_file_from_json("{}");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, InstallsFile{});

  // The first record has its keys shuffled and two unknown ones around it, "extra" and "x". The
  // second is an array, read by position: id, label, kind, platform, program_dir, resource_dir.
  auto r = installs_file_from_json(R"({"extra":[1],"installs":[
      {"resource_dir":"/r","platform":"win64","kind":"standard","label":"L","id":"standard","x":null},
      ["p-1","P","portable","linux-aarch64","/p","/p"]]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->detected);
  ASSERT_EQ(r->installs.size(), 2u);
  EXPECT_FALSE(r->installs[0].program_dir);
  EXPECT_EQ(r->installs[0].platform, Platform::Win64);
  EXPECT_EQ(r->installs[1].kind, InstallKind::Portable);
  EXPECT_EQ(r->installs[1].program_dir, std::filesystem::path("/p"));

  // A record read without program_dir is written back with it, as null, in fifth place.
  EXPECT_NE(installs_file_to_json(*r)->find("\"platform\": \"win64\",\n      \"program_dir\": null,\n"),
            std::string::npos);

  // The outer struct has an array form too: first detected, then installs.
  auto as_array = installs_file_from_json(R"([true,[]])");
  ASSERT_TRUE(as_array) << as_array.error();
  EXPECT_TRUE(as_array->detected);
}

TEST(InstallRecords, ReadingRefusesWhatBreaksTheRules) {
  // Full messages are pinned. An object may leave out program_dir, but the array form needs six
  // elements, so the five-element record fails on its length although its last element is null.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"installs":[{"id":"a","label":"L","kind":"standard","platform":"Win64","resource_dir":"/r"}]})",
       "unknown variant `Win64`, expected one of `win64`, `win-arm64ec`, `darwin64`, `darwin-arm64`, "
       "`linux-x86-64`, `linux-aarch64`, `linux-armv7l`"},
      {R"({"installs":[{"id":"a","label":"L","kind":"Portable","platform":"win64","resource_dir":"/r"}]})",
       "unknown variant `Portable`, expected one of `standard`, `portable`"},
      {R"({"installs":[{"id":"a","label":"L","kind":"standard","platform":"win64"}]})",
       "missing field `resource_dir`"},
      {R"({"installs":[{"label":"L"}]})", "missing field `id`"},
      {R"({"detected":true,"detected":false})", "duplicate field `detected`"},
      {R"({"installs":[["a","L","standard","win64",null]]})",
       "invalid length 5, expected struct Install with 6 elements"},
      {R"("installs")", "invalid type: string \"installs\", expected struct InstallsFile"},
      {R"({"detected":1})", "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_error(text), message) << text;
  // A bare list of installations is the store's older form, not an InstallsFile.
  EXPECT_EQ(read_error(R"([{"id":"a","label":"L","kind":"standard","platform":"win64","resource_dir":"/r"}])"),
            "invalid type: map, expected a boolean");
  // Text after a complete document is refused. Just the failure is checked here, not its wording.
  EXPECT_NE(read_error("{} x"), "<ok>");
}
