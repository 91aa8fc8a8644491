// Records exchanged as JSON outside the program's own stores: the release
// service's answer for ReaPack's latest release, the self-update's build list
// and state, and the meta file beside each cached catalog source.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "manager/error.hpp"

namespace orvn {

// One downloadable file of a release, as the release service describes it.
struct RawAsset {
  std::string name;
  std::optional<std::string> browser_download_url;
  std::optional<std::string> url;
  std::uint64_t size = 0;
  std::optional<std::string> digest;  // "sha256:" + 64 hex digits gives a SHA-256
  bool operator==(const RawAsset&) const = default;
};

// The release service's answer; only these keys are taken, the rest skipped.
struct RawRelease {
  std::optional<std::string> tag_name;
  bool draft = false;
  bool prerelease = false;
  std::optional<std::string> published_at;  // kept as the service wrote it
  std::optional<std::string> body;
  std::vector<RawAsset> assets;
  bool operator==(const RawRelease&) const = default;
};

// One build of the self-update's build list.
struct ManifestFile {
  std::string name;
  std::string label;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::string url;
  bool operator==(const ManifestFile&) const = default;
};

// The self-update's build list `builds.json`, read only after its signature held.
struct Manifest {
  std::string version;
  std::vector<ManifestFile> files;
  bool operator==(const Manifest&) const = default;
};

// A downloaded build that waits to be installed.
struct Pending {
  std::string version;
  std::string name;
  std::string path;
  std::string sha256;
  bool operator==(const Pending&) const = default;
};

// The content of `update-state.json`.
struct UpdateState {
  std::uint64_t lastCheck = 0;  // seconds since 1970 UTC; 0 when no check has succeeded
  std::optional<Pending> pending;
  bool operator==(const UpdateState&) const = default;
};

// The ".meta.json" file beside a cached catalog source.
struct CacheMeta {
  std::string fetched_at;  // RFC 3339 UTC time text
  std::string url;
  bool operator==(const CacheMeta&) const = default;
};

// The release answer's body; a refusal is a Parse error of "github release".
Result<RawRelease> read_raw_release(std::string_view body);
// The body of `builds.json`; a refusal is a Parse error of "builds.json".
Result<Manifest> read_manifest(std::string_view body);
// `update-state.json`, a store of the program like the others
// (manager/store.hpp): read without a lock, changed under the store's locks,
// a damaged file kept aside. A missing, unreadable or refused file reads as
// the default state.
UpdateState load_update_state(const std::filesystem::path& file);
// Writes the state pretty-printed, creating the file's folder when missing.
Status save_update_state(const std::filesystem::path& file, const UpdateState& state);
// One read-change-write: `change` edits the state as it is stored now.
Status change_update_state_file(const std::filesystem::path& file,
                                const std::function<void(UpdateState&)>& change);

}  // namespace orvn

namespace orvn::json {

template <>
struct Codec<RawAsset> : StructCodec<RawAsset, Codec<RawAsset>> {
  static constexpr std::string_view expected = "struct RawAsset";
  static constexpr auto fields = std::tuple{
      field("name", &RawAsset::name),
      field("browser_download_url", &RawAsset::browser_download_url), field("url", &RawAsset::url),
      defaulted("size", &RawAsset::size), field("digest", &RawAsset::digest)};
};

// The optional texts are plain fields: the object form may leave them out,
// the array form may not.
template <>
struct Codec<RawRelease> : StructCodec<RawRelease, Codec<RawRelease>> {
  static constexpr std::string_view expected = "struct RawRelease";
  static constexpr auto fields = std::tuple{field("tag_name", &RawRelease::tag_name),
                                            defaulted("draft", &RawRelease::draft),
                                            defaulted("prerelease", &RawRelease::prerelease),
                                            field("published_at", &RawRelease::published_at),
                                            field("body", &RawRelease::body),
                                            defaulted("assets", &RawRelease::assets)};
};

template <>
struct Codec<ManifestFile> : StructCodec<ManifestFile, Codec<ManifestFile>> {
  static constexpr std::string_view expected = "struct ManifestFile";
  static constexpr auto fields =
      std::tuple{field("name", &ManifestFile::name), defaulted("label", &ManifestFile::label),
                 field("bytes", &ManifestFile::bytes), field("sha256", &ManifestFile::sha256),
                 field("url", &ManifestFile::url)};
};

template <>
struct Codec<Manifest> : StructCodec<Manifest, Codec<Manifest>> {
  static constexpr std::string_view expected = "struct Manifest";
  static constexpr auto fields =
      std::tuple{field("version", &Manifest::version), field("files", &Manifest::files)};
};

template <>
struct Codec<Pending> : StructCodec<Pending, Codec<Pending>> {
  static constexpr std::string_view expected = "struct Pending";
  static constexpr auto fields =
      std::tuple{defaulted("version", &Pending::version), defaulted("name", &Pending::name),
                 defaulted("path", &Pending::path), defaulted("sha256", &Pending::sha256)};
};

template <>
struct Codec<UpdateState> : StructCodec<UpdateState, Codec<UpdateState>> {
  static constexpr std::string_view expected = "struct UpdateState";
  static constexpr auto fields = std::tuple{defaulted("lastCheck", &UpdateState::lastCheck),
                                            defaulted("pending", &UpdateState::pending)};
};

template <>
struct Codec<CacheMeta> : StructCodec<CacheMeta, Codec<CacheMeta>> {
  static constexpr std::string_view expected = "struct CacheMeta";
  static constexpr auto fields =
      std::tuple{field("fetched_at", &CacheMeta::fetched_at), field("url", &CacheMeta::url)};
};

}  // namespace orvn::json
