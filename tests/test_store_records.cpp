// Backup, release, self-update and cache records: their written form and
// what their readers accept and refuse.
#include <gtest/gtest.h>

#include "manager/backup_records.hpp"
#include "manager/release_records.hpp"
#include "support/testutil.hpp"

namespace orvn {
namespace {

namespace fs = std::filesystem;

template <class T>
std::string error_of(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? "<read>" : r.error();
}

// A trimmed answer of the releases API: many keys the program does not take,
// nested objects among them.
constexpr std::string_view kReleaseAnswer = R"({
  "url": "https://api.example.test/repos/o/reapack/releases/1",
  "id": 183729, "node_id": "RE_kwDO", "tag_name": "v1.2.5", "target_commitish": "master",
  "name": "v1.2.5", "draft": false, "prerelease": false,
  "author": {"login": "someone", "id": 1, "site_admin": false, "type": "User"},
  "created_at": "2025-01-30T10:00:00Z", "published_at": "2025-01-31T12:00:00Z",
  "assets": [
    {"url": "https://api.example.test/assets/1", "id": 1, "name": "reaper_reapack-x64.dll",
     "label": null, "uploader": {"login": "someone"}, "content_type": "application/octet-stream",
     "state": "uploaded", "size": 1048576, "download_count": 12345,
     "digest": "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
     "browser_download_url": "https://example.test/download/v1.2.5/reaper_reapack-x64.dll"},
    {"name": "reaper_reapack-x86_64.so", "digest": null}
  ],
  "tarball_url": "https://api.example.test/tarball/v1.2.5", "body": "Changes:\r\n* one",
  "reactions": {"+1": 3, "heart": 1}, "mentions_count": 2
})";

TEST(ReleaseRecords, ReleaseAnswerTakesOnlyItsSixKeys) {
  auto r = read_raw_release(kReleaseAnswer);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(
      *r,
      (RawRelease{
          "v1.2.5",
          false,
          false,
          "2025-01-31T12:00:00Z",
          "Changes:\r\n* one",
          {{"reaper_reapack-x64.dll", "https://example.test/download/v1.2.5/reaper_reapack-x64.dll",
            "https://api.example.test/assets/1", 1048576,
            "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
           {"reaper_reapack-x86_64.so", std::nullopt, std::nullopt, 0, std::nullopt}}}));

  EXPECT_EQ(*read_raw_release("{}"), RawRelease{});
  EXPECT_EQ(read_raw_release(R"({"body":null})")->body, std::nullopt);
  EXPECT_EQ(*read_raw_release(R"(["v1",true,true,null,null])"),
            (RawRelease{"v1", true, true, std::nullopt, std::nullopt, {}}));
}

TEST(ReleaseRecords, RefusalsBecomeParseErrorsOfTheirSource) {
  struct Case {
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {R"({"draft":null})", "parse github release: invalid type: null, expected a boolean"},
      {R"({"assets":[{"size":1}]})", "parse github release: missing field `name`"},
      {R"({"assets":[{"name":"a","size":12.0}]})",
       "parse github release: invalid type: floating point `12.0`, expected u64"},
      {R"({"assets":[{"name":"a","size":-1}]})",
       "parse github release: invalid value: integer `-1`, expected u64"},
      {R"({"assets":[{"name":"a","size":18446744073709551616}]})",
       "parse github release: invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"assets":null})", "parse github release: invalid type: null, expected a sequence"},
      {R"({"tag_name":"a","tag_name":"b"})", "parse github release: duplicate field `tag_name`"},
  };
  for (const auto& c : cases) {
    auto r = read_raw_release(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind(), ErrorKind::Parse);
    EXPECT_EQ(r.error().message(), c.message) << c.body;
  }
  EXPECT_EQ(read_raw_release("{} {}").error().kind(), ErrorKind::Parse);
}

TEST(ReleaseRecords, BuildListForms) {
  const ManifestFile deb{"orvenast_1.5.0_amd64.deb", "", 7, std::string(64, 'f'),
                         "https://updates.example.test/orvenast_1.5.0_amd64.deb"};
  auto m = read_manifest(
      R"({"files":[{"url":"https://updates.example.test/orvenast_1.5.0_amd64.deb","sha256":")" +
      deb.sha256 + R"(","bytes":7,"name":"orvenast_1.5.0_amd64.deb"}],"version":"1.5.0"})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, (Manifest{"1.5.0", {deb}}));
  EXPECT_EQ(*read_manifest(R"({"files":[],"version":"1.5.0"})"), (Manifest{"1.5.0", {}}));
  EXPECT_EQ(*read_manifest(R"(["1.5.0",[["a","L",1,"h","u"]]])"),
            (Manifest{"1.5.0", {{"a", "L", 1, "h", "u"}}}));

  EXPECT_EQ(read_manifest(R"(["1.5.0",[],1])").error().message(),
            "parse builds.json: invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(read_manifest(R"({"version":"1","files":[{"name":"a","sha256":"h","url":"u"}]})")
                .error()
                .message(),
            "parse builds.json: missing field `bytes`");
  EXPECT_EQ(error_of<Manifest>(R"({"version":"1","files":[{"bytes":1,"sha256":"h"}]})"),
            "missing field `name`");
  EXPECT_EQ(error_of<Manifest>(R"({"files":[]})"), "missing field `version`");

  // The one build that travels on to the pages, compact and in declared order.
  EXPECT_EQ(
      json::to_compact(ManifestFile{"a.deb", "Debian package", 18446744073709551615ull, "h", "u"}),
      R"({"name":"a.deb","label":"Debian package","bytes":18446744073709551615,"sha256":"h","url":"u"})");
}

TEST(UpdateStateFile, WrittenPrettyAndReadBack) {
  test::TempDir dir;
  const fs::path file = dir / "data" / "update-state.json";  // the folder does not exist yet

  EXPECT_EQ(load_update_state(file), UpdateState{});
  const UpdateState none{1738324800, std::nullopt};
  ASSERT_TRUE(save_update_state(file, none));
  EXPECT_EQ(test::read_file(file), "{\n  \"lastCheck\": 1738324800,\n  \"pending\": null\n}");
  EXPECT_EQ(load_update_state(file), none);

  const UpdateState waiting{0, Pending{"1.5.0", "a.deb", "/home/u/.cache/x/update/a.deb", "ABC"}};
  ASSERT_TRUE(save_update_state(file, waiting));
  EXPECT_EQ(test::read_file(file),
            "{\n  \"lastCheck\": 0,\n  \"pending\": {\n    \"version\": \"1.5.0\",\n"
            "    \"name\": \"a.deb\",\n    \"path\": \"/home/u/.cache/x/update/a.deb\",\n"
            "    \"sha256\": \"ABC\"\n  }\n}");
  EXPECT_EQ(load_update_state(file), waiting);

  struct Case {
    const char* text;
    UpdateState expected;
  };
  const Case cases[] = {
      {"{}", {}},
      {R"({"pending":{}})", {0, Pending{}}},
      {R"({"lastCheck":-5,"pending":{"version":"1.5.0"}})", {}},  // the whole file is refused
      {R"({"lastCheck":5,"pending":null})", {5, std::nullopt}},
      {"[7]", {7, std::nullopt}},
      {"not json", {}},
  };
  for (const auto& c : cases) {
    test::write_file(file, c.text);
    EXPECT_EQ(load_update_state(file), c.expected) << c.text;
  }

  // A folder that cannot be made is an Io error naming the path.
  test::write_file(dir / "blocker", "x");
  auto failed = save_update_state(dir / "blocker" / "update-state.json", none);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  EXPECT_NE(failed.error().message().find((dir / "blocker").string()), std::string::npos)
      << failed.error().message();
}

TEST(CacheMetaRecord, CompactFormAndRequiredKeys) {
  const CacheMeta meta{"2025-01-31T12:00:00Z", "https://example.test/index.xml"};
  const std::string text = json::to_compact(meta);
  EXPECT_EQ(text,
            R"({"fetched_at":"2025-01-31T12:00:00Z","url":"https://example.test/index.xml"})");
  EXPECT_EQ(json::from_text<CacheMeta>(text), meta);
  EXPECT_EQ(error_of<CacheMeta>(R"({"fetched_at":"t"})"), "missing field `url`");
  EXPECT_EQ(error_of<CacheMeta>(R"({"fetched_at":"t","url":"a","url":"a"})"),
            "duplicate field `url`");
}

TEST(BackupRecords, ManifestFormAndRules) {
  const BackupManifest m{1,          "2025-01-31T12:00:00Z",   "manual", "Main",
                         "standard", "/home/u/.config/REAPER", 6660,     9663676416,
                         0};
  const std::string text = json::to_pretty(m);
  EXPECT_EQ(
      text,
      "{\n  \"format\": 1,\n  \"created\": \"2025-01-31T12:00:00Z\",\n  \"kind\": \"manual\",\n"
      "  \"label\": \"Main\",\n  \"installId\": \"standard\",\n"
      "  \"source\": \"/home/u/.config/REAPER\",\n  \"files\": 6660,\n"
      "  \"bytes\": 9663676416,\n  \"skipped\": 0\n}");
  EXPECT_EQ(read_backup_manifest(text), m);

  const std::string head =
      R"("format":1,"created":"c","kind":"pre_restore","label":"l","installId":"i","source":"s","files":1)";
  EXPECT_EQ(json::from_text<BackupManifest>("{" + head + R"(,"bytes":2,"extra":[1]})")->skipped,
            0u);
  EXPECT_TRUE(json::from_text<BackupManifest>(R"([1,"c","manual","l","i","s",1,2])"));
  EXPECT_EQ(
      error_of<BackupManifest>(
          R"({"format":1,"created":"c","kind":"k","label":"l","installId":"i","files":1,"bytes":2})"),
      "missing field `source`");
  EXPECT_EQ(error_of<BackupManifest>("{" + head + R"(,"bytes":2,"label":"again"})"),
            "duplicate field `label`");
  for (const char* files : {"-1", "1.5", "\"3\""}) {
    auto text_with = fmt::format(
        R"({{"format":1,"created":"c","kind":"k","label":"l","installId":"i","source":"s","files":{},"bytes":2}})",
        files);
    EXPECT_NE(error_of<BackupManifest>(text_with), "<read>") << files;
  }
  EXPECT_EQ(
      error_of<BackupManifest>(
          R"({"format":4294967296,"created":"c","kind":"k","label":"l","installId":"i","source":"s","files":1,"bytes":2})"),
      "invalid value: integer `4294967296`, expected u32");

  // Another format reads as a record, but the archive counts as one without a manifest.
  BackupManifest other = m;
  other.format = 2;
  EXPECT_TRUE(json::from_text<BackupManifest>(json::to_pretty(other)));
  EXPECT_EQ(read_backup_manifest(json::to_pretty(other)), std::nullopt);
  EXPECT_EQ(read_backup_manifest("{"), std::nullopt);

  // The size limit counts the whole entry, white space included.
  std::string padded = text;
  padded.resize(kMaxBackupManifestBytes, ' ');
  EXPECT_EQ(read_backup_manifest(padded), m);
  padded.push_back(' ');
  EXPECT_EQ(read_backup_manifest(padded), std::nullopt);
}

TEST(BackupRecords, IndexKeepsTheLastValueOfANameAndWritesNamesInByteOrder) {
  const BackupIndex index = read_backup_index(R"({
    "b.zip": {"sha256": "old", "size": 1},
    "a.zip": [2, "aa"],
    "b.zip": {"size": 3, "sha256": "bb", "note": true}
  })");
  EXPECT_EQ(index, (BackupIndex{{"a.zip", {2, "aa"}}, {"b.zip", {3, "bb"}}}));
  EXPECT_EQ(json::to_pretty(index),
            "{\n  \"a.zip\": {\n    \"size\": 2,\n    \"sha256\": \"aa\"\n  },\n"
            "  \"b.zip\": {\n    \"size\": 3,\n    \"sha256\": \"bb\"\n  }\n}");

  EXPECT_EQ(error_of<Known>(R"({"size":1})"), "missing field `sha256`");
  // An index that does not read is an empty one.
  EXPECT_TRUE(read_backup_index(R"({"a.zip":{"size":1}})").empty());
  EXPECT_TRUE(read_backup_index("").empty());
}

}  // namespace
}  // namespace orvn
