/*
 * Reads a GitHub release answer into a GithubRelease, then builds ReaPack's catalog entry from it
 * for one platform. Parsing keeps the assets of all platforms, and the choice among them waits
 * until the entry is built, so one parsed release can serve several platforms.
 */
#include "sources/reapack_release.hpp"

#include <algorithm>

#include "manager/release_records.hpp"
#include "sources/prefixed_sha256.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace {

// The lookup compares whole names, so these must match the published file names exactly, case
// included.
std::string_view asset_name_for(Platform platform) {
  switch (platform) {
    case Platform::Win64: return "reaper_reapack-x64.dll";
    case Platform::WinArm64ec: return "reaper_reapack-arm64ec.dll";
    case Platform::Darwin64: return "reaper_reapack-x86_64.dylib";
    case Platform::DarwinArm64: return "reaper_reapack-arm64.dylib";
    case Platform::LinuxX86_64: return "reaper_reapack-x86_64.so";
    case Platform::LinuxAarch64: return "reaper_reapack-aarch64.so";
    case Platform::LinuxArmv7l: return "reaper_reapack-armv7l.so";
  }
  return {};
}

// The fallback goes by absence alone: a browser_download_url that is present but empty is kept,
// and url is not tried.
ReleaseAsset asset_from(const RawAsset& raw) {
  return {raw.name, raw.browser_download_url.value_or(raw.url.value_or("")),
          parse_sha256_digest(raw.digest), raw.size};
}

}  // namespace

Result<GithubRelease> parse_github_release(std::string_view text) {
  auto raw = read_raw_release(text);
  if (!raw) return fail(raw.error());
  // Trimming serves only this test, so a tag of blanks fails like a missing one, while an accepted
  // tag is stored and parsed untrimmed.
  if (!raw->tag_name || trim_unicode_white_space(*raw->tag_name).empty()) {
    return fail(CoreError::parse("github release", "missing tag_name"));
  }
  GithubRelease release{*raw->tag_name, parse_version(*raw->tag_name), {}, std::nullopt,
                        raw->body, raw->draft, raw->prerelease};
  if (raw->published_at && !raw->published_at->empty()) release.published_at = raw->published_at;
  for (const RawAsset& asset : raw->assets) release.assets.push_back(asset_from(asset));
  return release;
}

std::optional<std::string> parse_sha256_digest(const std::optional<std::string>& digest) {
  if (!digest) return std::nullopt;
  return prefixed_sha256(*digest, "sha256:");
}

CatalogEntry reapack_catalog_entry(const GithubRelease& release, Platform platform) {
  CatalogEntry entry;
  entry.id = "ext:reapack";
  entry.name = "ReaPack";
  entry.homepage = std::string(kReapackHomepage);
  entry.origin = GithubReleaseOrigin{std::string(kReapackRepository)};
  entry.reapack_type = 2;
  entry.essential = true;
  entry.kind = ComponentKind::Extension;
  const auto asset = std::ranges::find(release.assets, asset_name_for(platform), &ReleaseAsset::name);
  if (asset != release.assets.end()) {
    // On Win64 the target is "UserPlugins/reaper_reapack-x64.dll". The last value is true for a
    // draft too, so the entry does not tell drafts from pre-releases.
    entry.releases.push_back({release.version,
                              {{asset->url, "UserPlugins/" + asset->name, {}, asset->sha256}},
                              release.published_at,
                              std::nullopt,
                              release.body,
                              release.prerelease || release.draft});
  }
  return entry;
}

}  // namespace orvn
