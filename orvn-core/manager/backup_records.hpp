// What the program knows about the backup archives it makes: the index of
// their sizes and digests, and the manifest inside every archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace orvn {

// The size and SHA-256 recorded for an archive the program finished writing.
struct Known {
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const Known&) const = default;
};

// `backups.json`: the archive's full path as text to its Known; keys in byte order.
using BackupIndex = std::map<std::string, Known>;

// The archive's entry "orvn-backup.json".
struct BackupManifest {
  std::uint32_t format = 1;
  std::string created;  // RFC 3339 UTC
  std::string kind;     // "manual" or "pre_restore"
  std::string label;
  std::string installId;
  std::string source;         // the resource folder backed up
  std::uint64_t files = 0;    // the manifest entry not counted
  std::uint64_t bytes = 0;    // before compression
  std::uint64_t skipped = 0;  // files that could not be opened
  bool operator==(const BackupManifest&) const = default;
};

inline constexpr std::string_view kBackupManifestEntry = "orvn-backup.json";
// A larger manifest entry is not read at all.
inline constexpr std::size_t kMaxBackupManifestBytes = 1'000'000;

// The index's text; one that does not read is an empty index.
BackupIndex read_backup_index(std::string_view text);
// The manifest entry's text; nothing when it is too large, does not read, or
// has a format other than 1, so the archive counts as one without a manifest.
std::optional<BackupManifest> read_backup_manifest(std::string_view text);

}  // namespace orvn

namespace orvn::json {

template <>
struct Codec<Known> : StructCodec<Known, Codec<Known>> {
  static constexpr std::string_view expected = "struct Known";
  static constexpr auto fields =
      std::tuple{field("size", &Known::size), field("sha256", &Known::sha256)};
};

// Reader messages name it "struct Manifest".
template <>
struct Codec<BackupManifest> : StructCodec<BackupManifest, Codec<BackupManifest>> {
  static constexpr std::string_view expected = "struct Manifest";
  static constexpr auto fields = std::tuple{
      field("format", &BackupManifest::format),       field("created", &BackupManifest::created),
      field("kind", &BackupManifest::kind),           field("label", &BackupManifest::label),
      field("installId", &BackupManifest::installId), field("source", &BackupManifest::source),
      field("files", &BackupManifest::files),         field("bytes", &BackupManifest::bytes),
      defaulted("skipped", &BackupManifest::skipped)};
};

}  // namespace orvn::json
