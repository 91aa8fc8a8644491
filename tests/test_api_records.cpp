// Error records and the exact JSON of results: codes by error kind, the
// escaping of texts, key order of records and maps, and the application
// information.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api_error.hpp"
#include "manager/folders.hpp"
#include "manager/profiles.hpp"
#include "manager/settings.hpp"
#include "net/hosts.hpp"
#include "records.hpp"
#include "update/package_kind.hpp"
#include "support/testutil.hpp"

namespace orvn::app {
namespace {

TEST(ApiRecords, EachCoreErrorKindGetsItsCodeAndKeepsItsText) {
  const std::pair<CoreError, ApiError> cases[] = {
      {CoreError::network("offline mode is on"), {ApiCode::Offline, "network: offline mode is on"}},
      {CoreError::host_not_allowed("evil.example"),
       {ApiCode::HostNotAllowed, "host not allowed: evil.example"}},
      {CoreError::checksum("a.zip", "ab", "cd"),
       {ApiCode::Checksum, "checksum mismatch for a.zip: expected ab, got cd"}},
      {CoreError::parse("reapack index", "bad"), {ApiCode::Other, "parse reapack index: bad"}},
      {CoreError::reaper_running("pid 42"),
       {ApiCode::ReaperRunning, "REAPER is running (pid 42); close it first"}},
      {CoreError::not_found("profile x"), {ApiCode::NotFound, "not found: profile x"}},
      {CoreError::unsupported("the rating is 1 to 5 stars"),
       {ApiCode::Unsupported, "unsupported: the rating is 1 to 5 stars"}},
      {CoreError::registry("read-only"), {ApiCode::Registry, "registry: read-only"}},
      {CoreError::io("/d/notes.json", "disk full"),
       {ApiCode::Other, "io /d/notes.json: disk full"}},
      {CoreError::cancelled("by the user"), {ApiCode::Cancelled, "cancelled: by the user"}},
      {CoreError::other("journal already undone"), {ApiCode::Other, "journal already undone"}},
  };
  for (const auto& [core, api] : cases) EXPECT_EQ(to_api_error(core), api) << api.message;
}

TEST(ApiRecords, ErrorObjectsHaveCodeThenMessage) {
  EXPECT_EQ(api_error_json(outside_managed_folders_error()),
            R"({"code":"unsupported","message":"folder is outside the managed folders"})");
  EXPECT_EQ(api_error_json(not_found_error("installation")),
            R"({"code":"not_found","message":"installation not found"})");
  EXPECT_EQ(api_error_json(display_error_to_api_error("task \"x\" panicked")),
            R"({"code":"other","message":"task \"x\" panicked"})");
}

TEST(ApiRecords, TextsAreEscapedOnlyWhereJsonRequires) {
  NoteMap notes{
      {"repo:r", {"a\"b\\c\nd\te\x01/\x7f", 1}}, {"pkg:z", {"Привет", 5}}, {"pkg:a", {"", 0}}};
  EXPECT_EQ(ok_record(notes).json,
            "{\"pkg:a\":{\"note\":\"\",\"rating\":0},\"pkg:z\":{\"note\":\"Привет\",\"rating\":5},"
            "\"repo:r\":{\"note\":\"a\\\"b\\\\c\\nd\\te\\u0001/\x7f\",\"rating\":1}}");
  EXPECT_EQ(ok_record(NoteMap{}).json, "{}");
}

TEST(ApiRecords, RecordsKeepTheirDeclaredKeyOrder) {
  EXPECT_EQ(
      ok_record(default_settings()).json,
      R"({"channel":"stable","checkOnStart":true,"offline":false,"proxy":"","tooltips":true,)"
      R"("keepBackups":10,"defaultPortableDir":"","reducedMotion":"system","updateMode":"notify",)"
      R"("backupDir":""})");
  EXPECT_EQ(ok_record(std::vector<Profile>{{"z", "Z", false, {}, true}}).json,
            R"([{"id":"z","name":"Z","builtin":false,"components":[],"theme":true}])");
}

TEST(ApiRecords, PackageKindsHaveTheirTextsLabelsAndPortableFlags) {
  struct Row {
    PackageKind kind;
    std::string_view text, label;
    bool portable;
  };
  const Row rows[] = {
      {PackageKind::WinInstaller, "winInstaller", "Installed (Windows setup)", false},
      {PackageKind::WinMsi, "winMsi", "Installed (MSI)", false},
      {PackageKind::WinPortable, "winPortable", "Portable (single exe)", true},
      {PackageKind::LinuxDeb, "linuxDeb", "Installed (.deb package)", false},
      {PackageKind::LinuxAppImage, "linuxAppImage", "Portable (AppImage)", true},
      {PackageKind::LinuxBinary, "linuxBinary", "Portable (single file)", true},
      {PackageKind::MacApp, "macApp", "Installed (app from disk image)", false},
      {PackageKind::MacBinary, "macBinary", "Portable (single file)", true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(json::Codec<PackageKind>::text(r.kind), r.text);
    EXPECT_EQ(package_kind_label(r.kind), r.label) << r.text;
    EXPECT_EQ(package_kind_portable(r.kind), r.portable) << r.text;
  }
}

TEST(ApiRecords, AppInfoIsTheSortedObjectOfThisBuild) {
  test::ScopedHome home;
  const std::string info = app_info_json();
  EXPECT_EQ(info, app_info_json());
  const auto parsed = nlohmann::ordered_json::parse(info);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"allowedHosts", "cacheDir", "dataDir", "installKind",
                                      "installKindLabel", "platform", "portable", "version"}));
  ASSERT_EQ(parsed["allowedHosts"].size(), 15u);
  EXPECT_EQ(parsed["allowedHosts"][0], BUILTIN_HOSTS[0]);
  EXPECT_EQ(parsed["dataDir"], app_data_dir().string());
  EXPECT_TRUE(
      parsed["dataDir"].get<std::string>().starts_with((home.path() / "xdg-data/").string()));
  EXPECT_EQ(parsed["cacheDir"], app_cache_dir().string());
  EXPECT_TRUE(
      parsed["cacheDir"].get<std::string>().starts_with((home.path() / "xdg-cache/").string()));
  EXPECT_EQ(parsed["installKind"], "linuxBinary");
  EXPECT_EQ(parsed["portable"], true);
  EXPECT_EQ(parsed["version"], "1.4.4");
  EXPECT_EQ(parsed.dump(), info);  // compact: nothing between the tokens
}

}  // namespace
}  // namespace orvn::app
