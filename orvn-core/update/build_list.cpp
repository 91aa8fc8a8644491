/*
 * Finds out whether a newer build of the program is published and which file suits the way this
 * one was packaged. check_app_update() fetches the build list and its separate signature, verifies
 * the list's bytes with the source's Ed25519 key, and only then parses them, compares versions,
 * picks a file and checks its entry; the first step to fail ends the check with its error. The
 * file itself is not fetched here. The remaining functions load and change the update state kept
 * as a JSON file in a given folder.
 */
#include "update/build_list.hpp"

#include <openssl/evp.h>

#include <memory>

#include <fmt/format.h>

#include "manager/paths.hpp"
#include "manager/version.hpp"
#include "net/hosts.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStateFile = "update-state.json";
// Sizes of a raw Ed25519 key and signature; written in hex they take 64 and 128 digits.
constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

CoreError signature_error(std::string_view what) {
  return CoreError::unsupported(fmt::format("update signature: {}", what));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly `size` bytes written as 2 * size hex digits of either case.
std::optional<std::string> decode_hex(std::string_view text, std::size_t size) {
  // The length test keeps both reads of each pair in range. With size 2, "0aFF" gives the bytes 10
  // and 15 * 16 + 15 = 255.
  if (text.size() != 2 * size) return std::nullopt;
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    const int high = hex_digit(text[2 * i]);
    const int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<char>(high * 16 + low);
  }
  return out;
}

Result<std::string> decode_public_key(std::string_view public_key) {
  auto key = decode_hex(public_key, kPublicKeyBytes);
  if (!key) return fail(signature_error("bad public key"));
  return std::move(*key);
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// `key` and `signature` are raw bytes, not hex. key_valid tells a key that OpenSSL refuses from a
// signature that fails, which the answer alone cannot.
bool ed25519_verifies(std::string_view key, std::string_view signature, std::string_view message,
                      bool& key_valid) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  key_valid = pkey != nullptr;
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing; it also needs the whole
  // message in one call, so there is no update step.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // Only 1 means verified; 0 and negative results are both failures, so a test for non-zero would
  // accept errors.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// The processor names a Linux build file may carry; this build's own group first.
struct ArchGroup {
  // Groups with fewer than three names are filled up with empty ones.
  std::array<std::string_view, 3> names;
};
constexpr std::array<ArchGroup, 3> kArchGroups{{
    {{"x86_64", "amd64", "x86-64"}},
    {{"aarch64", "arm64", ""}},
    {{"armv7l", "armhf", ""}},
}};
#if defined(__x86_64__)
// An index into kArchGroups, so reordering the groups means changing these numbers too.
constexpr std::size_t kOwnArch = 0;
#elif defined(__aarch64__)
constexpr std::size_t kOwnArch = 1;
#else
constexpr std::size_t kOwnArch = 2;
#endif

// A name is refused only for naming a foreign processor. On x86_64 "orvenast-linux-arm64" is
// refused, while "orvenast-linux", which names none, passes.
bool names_other_arch(std::string_view lower_name) {
  for (std::size_t g = 0; g < kArchGroups.size(); ++g) {
    if (g == kOwnArch) continue;
    for (std::string_view arch : kArchGroups[g].names) {
      // An empty filler must be skipped: find("") succeeds in every string, so each name would
      // count as foreign.
      if (!arch.empty() && lower_name.find(arch) != std::string_view::npos) return true;
    }
  }
  return false;
}

// Expects a name already in lower case, as the prefixes and suffixes are compared exactly.
bool fits_kind(std::string_view lower, PackageKind kind) {
  switch (kind) {
    case PackageKind::WinInstaller:
      return lower.ends_with("-setup.exe");
    case PackageKind::WinMsi:
      return lower.ends_with(".msi");
    case PackageKind::WinPortable:
      return lower.starts_with("orvenast-windows") && lower.ends_with(".exe");
    case PackageKind::LinuxDeb:
      return lower.ends_with(".deb") && !names_other_arch(lower);
    case PackageKind::LinuxAppImage:
      return lower.ends_with(".appimage") && !names_other_arch(lower);
    case PackageKind::LinuxBinary:
      return lower.starts_with("orvenast-linux") && !names_other_arch(lower);
    case PackageKind::MacApp:
      return lower.ends_with(".dmg");
    case PackageKind::MacBinary:
      return lower.starts_with("orvenast-macos");
  }
  return false;
}

Status check_entry(const ManifestFile& file, const UpdateSource& source) {
  const bool acceptable = is_safe_file_name(file.name) && file.sha256.size() == 64 &&
                          file.url.starts_with(source.base + "/");
  if (!acceptable) {
    return fail(CoreError::unsupported(fmt::format("manifest entry for {} is not acceptable", file.name)));
  }
  // The source lies on a built-in host (the build refuses another update
  // host), so no approval of the user's takes part.
  if (auto url = check_download_url(file.url, ApprovedHosts{}); !url) {
    return fail(std::move(url.error()));
  }
  return {};
}

}  // namespace

UpdateSource builtin_update_source() {
  return {fmt::format("https://{}/orvenast", ORVN_MAKER_UPDATE_HOST), ORVN_UPDATE_PUBLIC_KEY};
}

Status require_update_key(const UpdateSource& source) {
  if (source.public_key.empty()) return fail(CoreError::unsupported("this build has no update key"));
  return {};
}

Status verify_manifest_signature(std::string_view list, std::string_view signature,
                                 std::string_view public_key) {
  auto key = decode_public_key(public_key);
  if (!key) return fail(std::move(key.error()));
  // Trimming lets the signature file end in a newline; what is left must be exactly 128 hex
  // digits.
  auto raw = decode_hex(trim_unicode_white_space(signature), kSignatureBytes);
  if (!raw) return fail(signature_error("bad signature format"));
  bool key_valid = false;
  if (ed25519_verifies(*key, *raw, list, key_valid)) return {};
  return fail(signature_error(key_valid ? "does not match" : "bad public key"));
}

// The first fitting entry wins, so the order of the list matters when several fit. The answer is a
// copy with the name's own letter case.
std::optional<ManifestFile> find_build_file(const std::vector<ManifestFile>& files,
                                            PackageKind kind) {
  for (const ManifestFile& file : files) {
    if (fits_kind(ascii_lower(file.name), kind)) return file;
  }
  return std::nullopt;
}

// Callers join the name to a folder, so it must stay a single plain component: no separator is
// allowed, and the ban on a leading dot also rules out "." and "..".
bool is_safe_file_name(std::string_view name) {
  if (name.empty() || name.size() > 120 || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<AppUpdate> check_app_update(HttpClient& client, const UpdateSource& source,
                                   std::string_view current, PackageKind kind) {
  // Without a usable key no list can be trusted, so none is asked for.
  if (auto present = require_update_key(source); !present) return fail(std::move(present.error()));
  // The decoded key is thrown away, since verify_manifest_signature() decodes it again; this call
  // only makes a bad key fail before any request.
  if (auto key = decode_public_key(source.public_key); !key) return fail(std::move(key.error()));
  auto list = client.http_get(source.base + "/builds.json", kBuildListLimit);
  if (!list) return fail(std::move(list.error()));
  auto signature = client.http_get(source.base + "/builds.json.sig", kSignatureLimit);
  if (!signature) return fail(std::move(signature.error()));
  // The list goes in byte for byte, because the signature covers exactly those bytes. The
  // signature is only hex text, so replacing invalid UTF-8 in it cannot turn a bad one into a good
  // one.
  if (auto verified =
          verify_manifest_signature(*list, replace_invalid_utf8(*signature), source.public_key);
      !verified) {
    return fail(std::move(verified.error()));
  }
  auto manifest = read_manifest(*list);
  if (!manifest) return fail(std::move(manifest.error()));

  AppUpdate update{.current = std::string(current),
                   .latest = manifest->version,
                   .kind = kind,
                   .kindLabel = std::string(package_kind_label(kind)),
                   .portable = package_kind_portable(kind),
                   .strategy = package_kind_strategy(kind)};
  update.available = parse_version(manifest->version) > parse_version(current);
  // An equal or older version is a success without a file, so a list lacking this package kind is
  // an error only when there is something newer.
  if (!update.available) return update;
  auto file = find_build_file(manifest->files, kind);
  if (!file) {
    return fail(CoreError::not_found(
        fmt::format("no {} file in release {}", package_kind_label(kind), manifest->version)));
  }
  if (auto accepted = check_entry(*file, source); !accepted) return fail(std::move(accepted.error()));
  update.file = std::move(*file);
  return update;
}

UpdateState read_update_state(const fs::path& folder) {
  return load_update_state(folder / kStateFile);
}

Status write_update_state(const UpdateState& state, const fs::path& folder) {
  // The stored state is overwritten whole; a caller that means to alter one field should use
  // change_update_state() instead.
  return change_update_state(folder, [&](UpdateState& stored) { stored = state; });
}

Status change_update_state(const fs::path& folder, const std::function<void(UpdateState&)>& change) {
  std::error_code ec;
  // Creates missing parents too, and a folder that already exists is no error.
  fs::create_directories(folder, ec);
  if (ec) return fail(CoreError::io(display_path(folder), ec));
  return change_update_state_file(folder / kStateFile, change);
}

}  // namespace orvn
