// settings.json: defaults, the exact written form, the strict reader, and a
// damaged file kept aside when a save replaces it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <iterator>
#include <set>

#include "manager/settings.hpp"
#include "support/file_faults.hpp"
#include "support/testutil.hpp"

namespace fs = std::filesystem;
using namespace orvn;
using orvn::test::read_file;
using orvn::test::TempDir;
using orvn::test::write_file;

namespace {

std::vector<fs::path> corrupt_copies(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().native().starts_with("settings.json.corrupt-")) found.push_back(entry.path());
  }
  return found;
}

}  // namespace

TEST(Settings, DefaultsAreWrittenAsTwelveLinesInOrder) {
  TempDir dir;
  EXPECT_EQ(load_settings(dir.path()), default_settings());
  EXPECT_FALSE(fs::exists(dir / "settings.json")) << "loading creates nothing";

  ASSERT_TRUE(save_settings(dir.path(), default_settings()));
  EXPECT_EQ(read_file(dir / "settings.json"),
            "{\n"
            "  \"channel\": \"stable\",\n"
            "  \"checkOnStart\": true,\n"
            "  \"offline\": false,\n"
            "  \"proxy\": \"\",\n"
            "  \"tooltips\": true,\n"
            "  \"keepBackups\": 10,\n"
            "  \"defaultPortableDir\": \"\",\n"
            "  \"reducedMotion\": \"system\",\n"
            "  \"updateMode\": \"notify\",\n"
            "  \"backupDir\": \"\"\n"
            "}");
}

TEST(Settings, ReadsPartialAndArrayFormsAndKeepsUnknownTexts) {
  TempDir dir;
  write_file(dir / "settings.json", R"({"offline":true,"whatever":{"a":[1,2]},"channel":"Pre"})");
  Settings s = load_settings(dir.path());
  Settings expected;
  expected.offline = true;
  expected.channel = "Pre";  // stored unchanged; only "pre" means the pre-release channel
  EXPECT_EQ(s, expected);

  // Saving writes only the ten keys.
  ASSERT_TRUE(save_settings(dir.path(), s));
  EXPECT_EQ(read_file(dir / "settings.json").find("whatever"), std::string::npos);

  write_file(dir / "settings.json", "[\"beta\",false,true,\"\",true,4294967295]\r\n");
  s = load_settings(dir.path());
  EXPECT_EQ(s.channel, "beta");
  EXPECT_FALSE(s.checkOnStart);
  EXPECT_EQ(s.keepBackups, 4294967295u);
  EXPECT_EQ(s.updateMode, "notify");

  write_file(dir / "settings.json", "[\"stable\",true,false,\"\",true,10,\"\",\"system\",\"notify\",\"\",1]");
  EXPECT_EQ(load_settings(dir.path()), default_settings()) << "eleven values are too many";
}

// Every damaged file reads as the defaults without a word, stays as it is
// while only loaded, and is kept aside, byte for byte, by the next save.
TEST(Settings, DamagedFilesReadAsDefaultsAndSurviveTheNextSave) {
  const std::pair<const char*, std::string> damaged[] = {
      {"byte-order mark", "\xEF\xBB\xBF{\"offline\":true}"},
      {"duplicated key", R"({"offline":true,"offline":true})"},
      {"negative count", R"({"offline":true,"keepBackups":-1})"},
      {"fractional count", R"({"offline":true,"keepBackups":10.0})"},
      {"null text", R"({"offline":true,"proxy":null})"},
      {"trailing text", R"({"offline":true} x)"},
      {"trailing comma", R"({"offline":true,})"},
      {"comment", "{\"offline\":true} // off"},
      {"count too large", R"({"offline":true,"keepBackups":4294967296})"},
      {"not an object", R"("offline")"},
  };
  for (const auto& [what, bytes] : damaged) {
    SCOPED_TRACE(what);
    TempDir dir;
    write_file(dir / "settings.json", bytes);
    EXPECT_EQ(load_settings(dir.path()), default_settings());
    EXPECT_EQ(read_file(dir / "settings.json"), bytes);
    EXPECT_TRUE(corrupt_copies(dir.path()).empty()) << "loading alone moves nothing";

    Settings changed;
    changed.tooltips = false;
    ASSERT_TRUE(save_settings(dir.path(), changed));
    EXPECT_EQ(load_settings(dir.path()), changed);
    const auto copies = corrupt_copies(dir.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), bytes);
    // "settings.json.corrupt-" and a compact UTC stamp such as 20261216T073810Z.
    EXPECT_EQ(copies[0].filename().native().size(), std::string("settings.json.corrupt-").size() + 16);

    // A readable file is simply replaced.
    ASSERT_TRUE(save_settings(dir.path(), default_settings()));
    EXPECT_EQ(corrupt_copies(dir.path()).size(), 1u);
  }
}

TEST(Settings, FileIsReadableByItsOwnerOnlyAndKeepsTheProxy) {
  TempDir dir;
  write_file(dir / "settings.json", "{}");
  ::chmod((dir / "settings.json").c_str(), 0644);
  Settings s;
  s.proxy = "http://ann:s3cret@proxy.example:3128";
  ASSERT_TRUE(save_settings(dir.path(), s));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_settings(dir.path()).proxy, s.proxy);
}

TEST(Settings, ReaderMessagesNeverShowCredentials) {
  auto r = settings_from_json(R"({"channel":"stable","updateMode":["http://ann:s3cret@proxy.example:3128"]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: sequence, expected a string");

  r = settings_from_json(R"({"keepBackups":"http://ann:s3cret@proxy.example:3128/x y"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: string \"http://***@proxy.example:3128/x y\", expected u32");

  r = settings_from_json(R"({"reducedMotion":1,"proxy":"socks5://ann@p:1"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: integer `1`, expected a string");

  EXPECT_EQ(settings_from_json("5").error(), "invalid type: integer `5`, expected struct Settings");
}

TEST(Settings, FailedSaveLeavesThePreviousFile) {
  TempDir dir;
  Settings before;
  before.offline = true;
  ASSERT_TRUE(save_settings(dir.path(), before));
  auto saved = [&] {
    test::InjectedFileFaults faults({.rename = EIO});
    return save_settings(dir.path(), default_settings());
  }();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ErrorKind::Io);
  EXPECT_EQ(saved.error().message(),
            "io " + (dir / "settings.json").string() + ": Input/output error (os error 5)");
  EXPECT_EQ(load_settings(dir.path()), before);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"settings.json", "settings.json.lock"})) << "no temporary file left";
}
