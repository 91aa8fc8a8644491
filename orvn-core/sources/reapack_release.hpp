// ReaPack itself comes from the latest release of its GitHub repository,
// not from an index: the release answer read, and ReaPack's catalog entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/error.hpp"
#include "manager/platform.hpp"
#include "manager/version.hpp"
#include "sources/catalog_entry.hpp"

namespace orvn {

// The repository whose latest release is ReaPack, and ReaPack's web site.
inline constexpr std::string_view kReapackRepository = "cfillion/reapack";
inline constexpr std::string_view kReapackHomepage = "https://reapack.com/";

struct ReleaseAsset {
  std::string name;
  std::string url;  // the download address, else the API address, else empty
  std::optional<std::string> sha256;
  std::uint64_t size = 0;
  bool operator==(const ReleaseAsset&) const = default;
};

struct GithubRelease {
  std::string tag;
  Version version;
  std::vector<ReleaseAsset> assets;
  std::optional<std::string> published_at;  // none when absent or empty
  std::optional<std::string> body;
  bool draft = false;
  bool prerelease = false;
};

// A Parse error of "github release" when the body does not read or has no tag.
Result<GithubRelease> parse_github_release(std::string_view text);

// GitHub's "sha256:" digest form as 64 lower-case hex digits; none for any
// other form.
std::optional<std::string> parse_sha256_digest(const std::optional<std::string>& digest);

// The entry exists without a release when the release has no build for the platform.
CatalogEntry reapack_catalog_entry(const GithubRelease& release, Platform platform);

}  // namespace orvn
