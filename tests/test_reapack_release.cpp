// ReaPack's latest release: reading the answer, digests, and the entry.
#include <gtest/gtest.h>

#include <string>

#include "sources/reapack_release.hpp"

namespace orvn {
namespace {

using S = std::optional<std::string>;

// 64 hex digits with both letter cases mixed. The tests feed this form in and expect kLower back,
// which shows that digests are turned to lower case.
const std::string kHex = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
const std::string kLower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds an answer with four assets, two of them under the same name, plus members the reader has
// no use for, such as author and uploader. `extra` lands behind the assets inside the outer
// object, so text passed there has to begin with a comma.
std::string release_json(std::string_view extra) {
  return R"({"url":"https://api.example/r/1","tag_name":"v1.2.6","draft":false,"prerelease":false,)"
         R"("author":{"login":"x","id":1},"published_at":"2025-01-02T03:04:05Z","body":"notes",)"
         R"("assets":[{"name":"reaper_reapack-x86_64.so","browser_download_url":"https://dl/so",)"
         R"("url":"https://api/so","size":123,"digest":"sha256:)" +
         kHex + R"(","uploader":{"login":"y"}},)"
         R"({"name":"reaper_reapack-x86_64.so","browser_download_url":"https://dl/second"},)"
         R"({"name":"reaper_reapack-x64.dll","url":"https://api/dll","digest":"sha1:abc"},)"
         R"({"name":"reaper_reapack-arm64.dylib"}])" +
         std::string(extra) + "}";
}

TEST(ReapackRelease, ReadsTheReleaseAnswer) {
  auto release = parse_github_release(release_json(""));
  ASSERT_TRUE(release) << release.error().message();
  EXPECT_EQ(release->tag, "v1.2.6");
  // The leading v of the tag is dropped for the version, while `tag` keeps it.
  EXPECT_EQ(release->version.text, "1.2.6");
  EXPECT_EQ(release->published_at, S("2025-01-02T03:04:05Z"));
  EXPECT_EQ(release->body, S("notes"));
  // Assets keep their order, and the repeated name stays. The .dll has no browser_download_url, so
  // its url is used, and its sha1 digest counts as none. The .dylib has no address at all and gets
  // an empty one. A missing size becomes 0.
  EXPECT_EQ(release->assets,
            (std::vector<ReleaseAsset>{
                {"reaper_reapack-x86_64.so", "https://dl/so", kLower, 123},
                {"reaper_reapack-x86_64.so", "https://dl/second", std::nullopt, 0},
                {"reaper_reapack-x64.dll", "https://api/dll", std::nullopt, 0},
                {"reaper_reapack-arm64.dylib", "", std::nullopt, 0}}));
}

TEST(ReapackRelease, ReadingErrors) {
  // A tag of blanks counts as missing, the same as no tag at all.
  EXPECT_EQ(parse_github_release(R"({"tag_name":"  "})").error().message(),
            "parse github release: missing tag_name");
  EXPECT_EQ(parse_github_release(R"({"draft":true})").error().message(),
            "parse github release: missing tag_name");
  // The record reader's own refusal comes through with this context.
  const auto refused = parse_github_release(R"({"tag_name":"1","draft":null})");
  // The tag is present here, so it is the null in `draft` that makes the reading fail.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Parse);
  EXPECT_TRUE(refused.error().message().starts_with("parse github release: ")) << refused.error().message();
}

TEST(ReapackRelease, Sha256Digests) {
  // Blanks and the line end around the digest are trimmed before the prefix is looked at.
  EXPECT_EQ(parse_sha256_digest(" sha256:" + kHex + "\n"), S(kLower));
  // The prefix has to be in lower case, although the digits behind it may be in either.
  EXPECT_EQ(parse_sha256_digest("SHA256:" + kHex), std::nullopt);
  // 63 digits, then 65, then 64 characters with a g among them: both the length and the digits
  // have to be right.
  EXPECT_EQ(parse_sha256_digest("sha256:" + kHex.substr(1)), std::nullopt);
  EXPECT_EQ(parse_sha256_digest("sha256:" + kHex + "0"), std::nullopt);
  EXPECT_EQ(parse_sha256_digest("sha256:" + kHex.substr(1) + "g"), std::nullopt);
  EXPECT_EQ(parse_sha256_digest("sha512:" + kHex), std::nullopt);
  EXPECT_EQ(parse_sha256_digest(std::nullopt), std::nullopt);
}

TEST(ReapackRelease, EntryTakesThePlatformsFirstAsset) {
  auto release = parse_github_release(release_json(""));
  ASSERT_TRUE(release);
  const CatalogEntry entry = reapack_catalog_entry(*release, Platform::LinuxX86_64);
  EXPECT_EQ(entry.id, "ext:reapack");
  EXPECT_EQ(entry.name, "ReaPack");
  EXPECT_EQ(entry.kind, ComponentKind::Extension);
  EXPECT_EQ(entry.reapack_type, 2u);
  EXPECT_TRUE(entry.essential);
  EXPECT_FALSE(entry.pellwick);
  EXPECT_EQ(entry.homepage, S("https://reapack.com/"));
  EXPECT_EQ(entry.origin, EntryOrigin(GithubReleaseOrigin{"cfillion/reapack"}));
  ASSERT_EQ(entry.releases.size(), 1u);
  const Release& r = entry.releases[0];
  EXPECT_EQ(r.version.text, "1.2.6");
  EXPECT_EQ(r.time, S("2025-01-02T03:04:05Z"));
  EXPECT_EQ(r.changelog, S("notes"));
  EXPECT_EQ(r.author, std::nullopt);
  EXPECT_FALSE(r.prerelease);
  // Two assets have the name for this platform. The first gives the address and the digest, and
  // the asset's name is put under UserPlugins/.
  EXPECT_EQ(r.files, (std::vector<ReleaseFile>{{"https://dl/so", "UserPlugins/reaper_reapack-x86_64.so",
                                                {}, kLower}}));
  // The answer has no asset for this platform, so the entry comes back without a release.
  EXPECT_TRUE(reapack_catalog_entry(*release, Platform::LinuxAarch64).releases.empty());
}

TEST(ReapackRelease, DraftCountsAsPreReleaseAndEmptyTextsStay) {
  // `prerelease` is absent, so the flag checked below can come from `draft` alone. The empty time
  // is read as no time, whereas the empty body stays an empty text.
  auto release = parse_github_release(
      R"({"tag_name":"2.0","draft":true,"published_at":"","body":"",)"
      R"("assets":[{"name":"reaper_reapack-x86_64.so"}]})");
  ASSERT_TRUE(release);
  EXPECT_EQ(release->published_at, std::nullopt);
  const CatalogEntry entry = reapack_catalog_entry(*release, Platform::LinuxX86_64);
  // at() throws on an empty list, so a missing release fails the test, where [] would be undefined
  // behaviour.
  const Release& r = entry.releases.at(0);
  EXPECT_TRUE(r.prerelease);
  EXPECT_EQ(r.time, std::nullopt);
  EXPECT_EQ(r.changelog, S(""));
  EXPECT_EQ(r.files.at(0).url, "");
}

}  // namespace
}  // namespace orvn
