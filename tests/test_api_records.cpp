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
#include "catalog/browse.hpp"
#include "catalog/rows.hpp"
#include "records.hpp"
#include "repo_views.hpp"
#include "update/package_kind.hpp"
#include "support/testutil.hpp"

namespace orvn::app {
namespace {

// Each row pairs a core error with the whole ApiError it must turn into, so code and text are
// checked together. Parse, io and other errors share ApiCode::Other, which leaves the message as
// the only way to tell them apart. Most kinds put a prefix such as "network: " before their text;
// CoreError::other passes its text on bare.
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
  // All rows fail at this same line, so the expected message is streamed to tell which one it was.
  for (const auto& [core, api] : cases) EXPECT_EQ(to_api_error(core), api) << api.message;
}

// The strings are compared byte for byte, which pins "code" before "message" and the absence of
// spaces as well as the values.
TEST(ApiRecords, ErrorObjectsHaveCodeThenMessage) {
  EXPECT_EQ(api_error_json(outside_managed_folders_error()),
            R"({"code":"unsupported","message":"folder is outside the managed folders"})");
  EXPECT_EQ(api_error_json(not_found_error("installation")),
            R"({"code":"not_found","message":"installation not found"})");
  // The quotes inside the message must come out as \" in the JSON; the raw literal shows the
  // backslashes exactly as they are sent.
  EXPECT_EQ(api_error_json(display_error_to_api_error("task \"x\" panicked")),
            R"({"code":"other","message":"task \"x\" panicked"})");
}

TEST(ApiRecords, TextsAreEscapedOnlyWhereJsonRequires) {
  // The keys are given out of order, repo:r first, and must come out sorted: pkg:a, pkg:z, repo:r.
  // The note mixes characters that JSON must escape (quote, backslash, newline, tab, 0x01) with
  // some it need not: the slash, 0x7f and Cyrillic letters, which have to pass through as raw
  // bytes.
  NoteMap notes{
      {"repo:r", {"a\"b\\c\nd\te\x01/\x7f", 1}}, {"pkg:z", {"Привет", 5}}, {"pkg:a", {"", 0}}};
  EXPECT_EQ(ok_record(notes).json,
            "{\"pkg:a\":{\"note\":\"\",\"rating\":0},\"pkg:z\":{\"note\":\"Привет\",\"rating\":5},"
            "\"repo:r\":{\"note\":\"a\\\"b\\\\c\\nd\\te\\u0001/\x7f\",\"rating\":1}}");
  // An empty map is still an object, not null.
  EXPECT_EQ(ok_record(NoteMap{}).json, "{}");
}

TEST(ApiRecords, RecordsKeepTheirDeclaredKeyOrder) {
  // Unlike the map of notes, a record is not sorted: "tooltips" stands before "keepBackups" here.
  // A new or moved setting changes this text, as does a changed default value.
  EXPECT_EQ(
      ok_record(default_settings()).json,
      R"({"channel":"stable","checkOnStart":true,"offline":false,"proxy":"","tooltips":true,)"
      R"("keepBackups":10,"defaultPortableDir":"","reducedMotion":"system","updateMode":"notify",)"
      R"("backupDir":""})");
  // The empty component list must be written as [] and not be left out.
  EXPECT_EQ(ok_record(std::vector<Profile>{{"z", "Z", false, {}, true}}).json,
            R"([{"id":"z","name":"Z","builtin":false,"components":[],"theme":true}])");
}

TEST(ApiRecords, PackageKindsHaveTheirTextsLabelsAndPortableFlags) {
  struct Row {
    PackageKind kind;
    std::string_view text, label;
    bool portable;
  };
  // A label does not identify a kind: LinuxBinary and MacBinary both read "Portable (single
  // file)", and only the text keeps them apart.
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
    // A mismatch here prints r.text by itself; the two checks below compare other values, so they
    // stream it to name the row.
    EXPECT_EQ(json::Codec<PackageKind>::text(r.kind), r.text);
    EXPECT_EQ(package_kind_label(r.kind), r.label) << r.text;
    EXPECT_EQ(package_kind_portable(r.kind), r.portable) << r.text;
  }
}

TEST(ApiRecords, AppInfoIsTheSortedObjectOfThisBuild) {
  // Has to stand before the first app_info_json call, since the folders checked below are expected
  // under this temporary home and not under the real one.
  test::ScopedHome home;
  const std::string info = app_info_json();
  EXPECT_EQ(info, app_info_json());
  // ordered_json keeps the keys as they stand in the text. The plain json type sorts them while
  // parsing, so the check of the key order would pass for any order.
  const auto parsed = nlohmann::ordered_json::parse(info);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"allowedHosts", "cacheDir", "dataDir", "installKind",
                                      "installKindLabel", "platform", "portable", "version"}));
  // An assertion rather than an expectation, because the next line indexes the list. The count is
  // a literal, so a change in the number of allowed hosts must be repeated here.
  ASSERT_EQ(parsed["allowedHosts"].size(), 15u);
  EXPECT_EQ(parsed["allowedHosts"][0], BUILTIN_HOSTS[0]);
  EXPECT_EQ(parsed["dataDir"], app_data_dir().string());
  // The slash at the end of the prefix matters: without it a sibling folder such as "xdg-data-old"
  // would pass too.
  EXPECT_TRUE(
      parsed["dataDir"].get<std::string>().starts_with((home.path() / "xdg-data/").string()));
  EXPECT_EQ(parsed["cacheDir"], app_cache_dir().string());
  EXPECT_TRUE(
      parsed["cacheDir"].get<std::string>().starts_with((home.path() / "xdg-cache/").string()));
  // Kind, portable flag and version are literals of one build: a test run built as another package
  // kind, or with another version number, needs other values here.
  EXPECT_EQ(parsed["installKind"], "linuxBinary");
  EXPECT_EQ(parsed["portable"], true);
  EXPECT_EQ(parsed["version"], "1.4.4");
  // Writing the parsed tree again gives the same bytes only if spacing, escapes and key order all
  // agree, which again relies on ordered_json.
  EXPECT_EQ(parsed.dump(), info);  // compact: nothing between the tokens
}

TEST(ApiRecords, ViewRecordsWriteEveryKeyInOrderWithNullsAndEmptyLists) {
  // programDir and reaperVersion are left unset on purpose: they must appear as null, so a reader
  // finds the same keys in every row. The label carries a quote, a newline and a control character
  // through a record member.
  const InstallRow install{.id = "p-0123456789ab",
                           .label = "Q\"uote\n\x01 Кириллица",
                           .kind = InstallKind::Portable,
                           .platform = Platform::LinuxAarch64,
                           .resourceDir = "/r"};
  EXPECT_EQ(json::to_compact(install),
            R"({"id":"p-0123456789ab","label":"Q\"uote\n\u0001 Кириллица","kind":"portable",)"
            R"("platform":"linux-aarch64","programDir":null,"resourceDir":"/r","missing":false,)"
            R"("running":false,"reaperVersion":null,"updates":0})");
  // Only four members are set; the rest show what an untouched row writes: null for absent values,
  // [] for lists and false for flags.
  const ComponentRow row{.id = "pkg:R/C/p.lua", .name = "p", .kind = ComponentKind::ProjectTemplate,
                         .status = EntryStatus::newer_than_online};
  EXPECT_EQ(json::to_compact(row),
            R"({"id":"pkg:R/C/p.lua","name":"p","kind":"project_template","category":null,)"
            R"("group":null,"groupTitle":null,"description":null,"installed":null,"online":null,)"
            R"("status":"newer_than_online","pinned":false,"essential":false,"pellwick":false,)"
            R"("owner":null,"changelog":null,"time":null,"targets":[],"sourceHost":null,)"
            R"("homepage":null,"requires":[],"missingFiles":false,"thirdParty":false})");
  // Install and row are the records checked above, so only the end of the text is compared below.
  Overview overview{.install = install, .reaper = row};
  // The total is set by hand to the sum, 1 + 2 + 3 + 4 = 10. The different numbers would reveal
  // two counts written under each other's keys.
  overview.counts = {.upToDate = 1, .updates = 2, .notInstalled = 3, .unknown = 4, .total = 10};
  const std::string text = json::to_compact(overview);
  EXPECT_TRUE(text.ends_with(
      R"("components":[],"counts":{"upToDate":1,"updates":2,"notInstalled":3,"unknown":4,)"
      R"("total":10},"health":100,"sources":[]})"))
      << text;
  // A default page has to give zeros and empty lists, with no null among them.
  EXPECT_EQ(json::to_compact(BrowsePage{}),
            R"({"total":0,"rows":[],"repos":[],"kinds":[],"installed":0,"updates":0})");
  const PackageRow package{.id = "x", .name = "X", .repo = "R", .kind = ComponentKind::LangPack,
                           .online = "1", .status = EntryStatus::foreign, .pellwick = true};
  EXPECT_EQ(json::to_compact(package),
            R"({"id":"x","name":"X","repo":"R","category":null,"kind":"lang_pack",)"
            R"("description":null,"online":"1","installed":null,"status":"foreign",)"
            R"("homepage":null,"pinned":false,"pellwick":true})");
}

TEST(ApiRecords, RepoViewsWriteTheRowInlineThenTheirState) {
  const RepoRow row{.id = "repo-0123456789ab", .name = "Tools", .url = "https://t.example/i.xml",
                    .host = "t.example", .origin = RepoOrigin::user, .removable = true};
  // The row's keys stand on the same level as the view's own, with no "row" object around them.
  // The absent source state is written as null.
  EXPECT_EQ(json::to_compact(RepoView{.row = row}),
            R"({"id":"repo-0123456789ab","name":"Tools","url":"https://t.example/i.xml",)"
            R"("host":"t.example","enabled":true,"origin":"user","removable":true,)"
            R"("approved":false,"packages":0,"ok":null,"error":null,"fetchedAt":null})");
  Catalog catalog;
  // The two sources test two ways of matching. The first has the id of the user's row. The second
  // has the id "reateam", unlike the built-in row's, and its address is the
  // raw.githubusercontent.com form of that row's github.com address, so it is found only if both
  // forms count as one URL.
  catalog.sources = {SourceInfo{.id = "repo-0123456789ab", .ok = false, .error = "HTTP 404"},
                     SourceInfo{.id = "reateam", .url = "https://raw.githubusercontent.com/ReaTeam/Extensions/master/index.xml",
                                .fetchedAt = "2026-01-02T03:04:05Z", .ok = true}};
  CatalogEntry entry;
  entry.origin = ReapackIndexOrigin{"https://t.example/i.xml", "Tools"};
  // Both entries share the index URL, and the second is then renamed to "tools". Only the first
  // matches the row named "Tools", hence one package and not two.
  catalog.entries = {entry, entry};
  catalog.entries[1].origin = ReapackIndexOrigin{"https://t.example/i.xml", "tools"};
  const RepoRow builtin{.id = "repo-35b57aee995e", .name = "ReaTeam Extensions",
                        .url = "https://github.com/ReaTeam/Extensions/raw/master/index.xml",
                        .host = "github.com"};
  const auto views = repo_view_rows({row, builtin}, catalog, ApprovedHosts{});
  ASSERT_EQ(views.size(), 2u);
  EXPECT_FALSE(views[0].approved);
  // The same row and catalog with the host approved: the flag for the user's repository follows
  // the approved hosts.
  EXPECT_TRUE(repo_view_rows({row}, catalog, ApprovedHosts({"t.example"}))[0].approved);
  EXPECT_EQ(views[0].packages, 1u) << "the name is compared exactly";
  EXPECT_EQ(views[0].ok, false);
  EXPECT_EQ(views[0].error, "HTTP 404");
  // The built-in row is approved although the set of approved hosts passed in is empty.
  EXPECT_TRUE(views[1].approved);
  EXPECT_EQ(views[1].ok, true) << "a built-in repository's source is found by its URL";
  EXPECT_EQ(views[1].fetchedAt, "2026-01-02T03:04:05Z");
  // A repeated id is kept: the list is written as given, not as a set.
  EXPECT_EQ(json::to_compact(ReapackRepoIds{true, {"a", "a"}}), R"({"available":true,"ids":["a","a"]})");
}

// Records are written straight into their text; it is the text of their tree.
TEST(ApiRecords, DirectTextEqualsTheTreesText) {
  // Besides plain text and escapes, the list holds broken UTF-8: a stray 0xff, a three-byte
  // sequence cut after two bytes, an encoded surrogate and an overlong slash. The text with the
  // NUL needs its length of 6, or the string would end after "nul".
  const std::string texts[] = {"",
                               "plain",
                               "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f end",
                               "Кириллица ♪ 𝄞",
                               std::string("nul\0in", 6),
                               "bad \xff byte",
                               "cut \xe2\x82",
                               "surrogate \xed\xa0\x80",
                               "overlong \xc0\xaf"};
  for (const std::string& text : texts) {
    // Both ways of writing are compared with each other, not with a fixed text, so this says that
    // they treat a bad byte alike, not what they make of it.
    EXPECT_EQ(json::to_compact(text), json::dump_compact(json::Out(text))) << text;
    // The same text goes into plain members, an optional one and a list, so each of these paths
    // has to escape it in the same way.
    ComponentRow row{.id = text, .name = text, .kind = ComponentKind::WebInterface};
    row.description = text;
    row.targets = {text, text};
    const PackageRow package{.id = text, .online = text, .status = EntryStatus::unsupported};
    EXPECT_EQ(json::to_compact(row), json::dump_compact(json::write_value(row))) << text;
    // Two elements are needed for the comma between records to be written.
    EXPECT_EQ(json::to_compact(std::vector{package, package}),
              json::dump_compact(json::write_value(std::vector{package, package})));
    const RepoView view{.row = RepoRow{.name = text}, .ok = true, .error = text};
    EXPECT_EQ(json::to_compact(std::vector{view}), json::dump_compact(json::write_value(std::vector{view})));
  }
  Settings settings = default_settings();
  // The largest 32-bit unsigned value; passed through a signed 32-bit integer it would come out as
  // -1.
  settings.keepBackups = 4294967295u;
  EXPECT_EQ(json::to_compact(settings), json::dump_compact(json::write_value(settings)));
  EXPECT_EQ(json::to_compact(std::optional<std::int64_t>(-5)), "-5");
  // std::uint8_t is a character type on the usual platforms, so a writer could take these for
  // characters; they must be numbers.
  EXPECT_EQ(json::to_compact(std::vector<std::uint8_t>{0, 255}), "[0,255]");
}

}  // namespace
}  // namespace orvn::app
