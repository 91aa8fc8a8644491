// The build list that the maker publishes for the program's own updates,
// its Ed25519 signature, the check against the running version, and the
// small state file that remembers the last check and a waiting download.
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
#include "manager/release_records.hpp"
#include "net/client.hpp"
#include "update/package_kind.hpp"

namespace orvn {

inline constexpr std::uint64_t kBuildListLimit = 1'048'576;
inline constexpr std::uint64_t kSignatureLimit = 4'096;

// The answer of the update check, in the key order the pages read.
struct AppUpdate {
  std::string current;
  std::string latest;
  bool available = false;
  PackageKind kind = PackageKind::LinuxBinary;
  std::string kindLabel;
  bool portable = false;
  UpdateStrategy strategy = UpdateStrategy::ReplaceFile;
  std::optional<ManifestFile> file;
  bool pending = false;
};

// Where updates come from and whom they must be signed by. Both are fixed
// when the program is built; only a test tool gives other ones.
struct UpdateSource {
  // "https://HOST/orvenast", without a final "/".
  std::string base;
  // The maker's Ed25519 public key as 64 hex digits; empty trusts nothing.
  std::string public_key;
};

UpdateSource builtin_update_source();

// Nothing, or Unsupported "this build has no update key": a build made
// without the maker's key trusts no build list, so it never updates itself.
Status require_update_key(const UpdateSource& source);

// Nothing, or Unsupported "update signature: {}" with "bad public key",
// "bad signature format" or "does not match".
Status verify_manifest_signature(std::string_view list, std::string_view signature,
                                 std::string_view public_key);

// The first file whose name fits the kind. A Linux build's name that names
// another processor than this build's does not fit.
std::optional<ManifestFile> find_build_file(const std::vector<ManifestFile>& files,
                                            PackageKind kind);

// 1 to 120 bytes of ASCII letters, digits, "-", "." and "_", not starting with ".".
bool is_safe_file_name(std::string_view name);

// Fetches and proves the list, and picks this kind's file when the list is
// newer than `current`. `pending` is always false here.
Result<AppUpdate> check_app_update(HttpClient& client, const UpdateSource& source,
                                   std::string_view current, PackageKind kind);

// Never fails: anything unreadable is the empty state.
UpdateState read_update_state(const std::filesystem::path& folder);
Status write_update_state(const UpdateState& state, const std::filesystem::path& folder);
// One read-change-write of the state in `folder`: `change` edits the state
// as it is stored now, under the store's locks.
Status change_update_state(const std::filesystem::path& folder,
                           const std::function<void(UpdateState&)>& change);

}  // namespace orvn

namespace orvn::json {

template <>
struct Codec<AppUpdate> : StructCodec<AppUpdate, Codec<AppUpdate>> {
  static constexpr std::string_view expected = "struct AppUpdate";
  static constexpr auto fields = std::tuple{
      field("current", &AppUpdate::current),     field("latest", &AppUpdate::latest),
      field("available", &AppUpdate::available), field("kind", &AppUpdate::kind),
      field("kindLabel", &AppUpdate::kindLabel), field("portable", &AppUpdate::portable),
      field("strategy", &AppUpdate::strategy),   field("file", &AppUpdate::file),
      field("pending", &AppUpdate::pending),
  };
};

}  // namespace orvn::json
