// The program's own update: the signed build list, the choice of a build,
// the state file, download, proof and apply, the packaging kind and what a
// start finishes of an earlier update.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "manager/digest.hpp"
#include "manager/settings.hpp"
#include "support/fake_http.hpp"
#include "support/testutil.hpp"
#include "update/apply.hpp"
#include "update/build_list.hpp"
#include "update/launcher.hpp"
#include "update/package_kind.hpp"
#include "update/startup.hpp"

namespace orvn {
namespace {

namespace fs = std::filesystem;
using test::FakeHttp;
using test::TempDir;

// Takes the update path through its stages against fakes: a signed list is served, checked and
// searched for a fitting file, which is then downloaded, proved by its digest, put in place or, if
// it was left waiting, installed at the next start. Many tests run a table of cases and compare a
// result or the error text, printing the case on failure. FakeHttp and FakeLauncher stand in for
// the network and for starting programs, while the files are real ones in temporary folders. The
// last test uses the real launcher from a forked process.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// An Ed25519 key pair made for the test.
class SigningKey {
 public:
  // Each object generates its own key, so two of them act as two different makers, and no expected
  // text may contain a fixed key or signature. The unique_ptr frees the key, which also makes the
  // class impossible to copy.
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {}

  std::string public_hex() const {
    unsigned char raw[32];
    // The size goes in as the room in the buffer and comes back as the length written. An Ed25519
    // public key is 32 bytes, so the result has 64 hex digits.
    std::size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &size);
    return hex(std::string_view(reinterpret_cast<char*>(raw), size));
  }
  std::string sign_hex(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // No digest is named, because Ed25519 does its own hashing and OpenSSL refuses a separate one.
    // For the same reason the message is signed in one call rather than fed in pieces.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    // 64 bytes become 128 hex digits, which is why dropping the first digit gives the case called
    // "127 digits".
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    EVP_DigestSign(ctx.get(), signature, &size, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    return hex(std::string_view(reinterpret_cast<char*>(signature), size));
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

std::string upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold for bytes above 0x7F.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Success becomes the word ok, so one expected text per case can cover both success and the exact
// error.
std::string message_of(const Status& status) { return status ? "ok" : status.error().message(); }

// --- signature --------------------------------------------------------------

TEST(UpdateSignature, VerifiesOnlyTheMakersSignatureOfTheExactList) {
  const SigningKey maker, other;
  const std::string list = R"({"version":"1.5.0","files":[]})";
  const std::string good = maker.sign_hex(list);
  // Three refusals are kept apart: a signature that is not 128 hex digits, a key that is not 64
  // hex digits, and a well-formed pair that does not verify. White space around the signature and
  // the case of the digits do not matter, but a blank among the digits does, and so does one added
  // byte in the list.
  struct Case {
    std::string name, list, signature, key, want;
  } cases[] = {
      {"good", list, good, maker.public_hex(), "ok"},
      {"trailing line end, capitals", list, " \t" + upper(good) + "\r\n", upper(maker.public_hex()), "ok"},
      {"a list byte changed", list + " ", good, maker.public_hex(), "unsupported: update signature: does not match"},
      {"other key", list, good, other.public_hex(), "unsupported: update signature: does not match"},
      {"127 digits", list, good.substr(1), maker.public_hex(), "unsupported: update signature: bad signature format"},
      {"blank inside", list, good.substr(0, 64) + " " + good.substr(64), maker.public_hex(),
       "unsupported: update signature: bad signature format"},
      {"not hex", list, "g" + good.substr(1), maker.public_hex(), "unsupported: update signature: bad signature format"},
      {"empty key", list, good, "", "unsupported: update signature: bad public key"},
      {"short key", list, good, maker.public_hex().substr(2), "unsupported: update signature: bad public key"},
      {"key not hex", list, good, "x" + maker.public_hex().substr(1), "unsupported: update signature: bad public key"},
      // A point off the curve is a key that nothing verifies against.
      {"off-curve key", list, good, "02" + std::string(62, '0'), "unsupported: update signature: does not match"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of(verify_manifest_signature(c.list, c.signature, c.key)), c.want) << c.name;
  }
}

// --- the check --------------------------------------------------------------

constexpr std::string_view kBase = "https://" ORVN_MAKER_SITE_HOST "/orvenast";
// It has the shape of a SHA-256 digest, which is enough for the check, since that reads the list
// and does not fetch the file.
const std::string kSha(64, 'a');

// An empty url stands for the usual address under kBase. The bytes argument is a whole piece of
// JSON with its comma, not a number, so a case can leave the field out by passing an empty string.
std::string file_json(std::string_view name, std::string url = "", std::string sha = kSha,
                      std::string bytes = "\"bytes\":5,") {
  if (url.empty()) url = fmt::format("{}/{}", kBase, name);
  return fmt::format(R"({{"name":"{}","label":"L",{}"sha256":"{}","url":"{}"}})", name, bytes, sha, url);
}

std::string list_json(std::string_view version, const std::vector<std::string>& files) {
  std::string joined;
  for (const auto& f : files) joined += (joined.empty() ? "" : ",") + f;
  return fmt::format(R"({{"version":"{}","files":[{}]}})", version, joined);
}

#if defined(__x86_64__)
// File names are built from these two, so that the same table holds on either processor: whichever
// one the test is compiled for, its own build must be taken and the other passed over.
constexpr std::string_view kOwnArch = "x86_64", kOtherArch = "aarch64";
#else
constexpr std::string_view kOwnArch = "aarch64", kOtherArch = "x86_64";
#endif

struct CheckRig {
  SigningKey key;
  FakeHttp http;
  // This initialiser calls key.public_hex(), and members are initialised in the order they are
  // declared, so key must stay above source.
  UpdateSource source{std::string(kBase), key.public_hex()};

  // Signs exactly the bytes it serves. A test that needs a broken signature serves another list at
  // the same address afterwards and leaves the signature as it was. The added line end has to be
  // tolerated by the check.
  void publish(const std::string& list) {
    http.serve(source.base + "/builds.json", list);
    http.serve(source.base + "/builds.json.sig", key.sign_hex(list) + "\n");
  }
  // Gives the answer as compact JSON or the error as text, so a case compares one string either
  // way. The running version is fixed at 1.4.4, and the versions in the tables are chosen around
  // it.
  std::string check(PackageKind kind = PackageKind::LinuxBinary) {
    auto update = check_app_update(http, source, "1.4.4", kind);
    return update ? json::to_compact(*update) : update.error().message();
  }
};

std::string answer(std::string_view latest, bool available, std::string_view file = "null") {
  // The raw string needs a delimiter of its own, here j, because the text holds a closing bracket
  // followed by a quote after "single file", which would end a plain raw string. The file argument
  // is inserted as JSON, so null stands without quotes.
  return fmt::format(
      R"j({{"current":"1.4.4","latest":"{}","available":{},"kind":"linuxBinary","kindLabel":"Portable (single file)","portable":true,"strategy":"replaceFile","file":{},"pending":false}})j",
      latest, available, file);
}

TEST(UpdateCheck, AnswersByVersionAndRefusesWhatItCannotTake) {
  const std::string own = fmt::format("orvenast-linux-{}", kOwnArch);
  const std::string other = fmt::format("orvenast-linux-{}", kOtherArch);
  const std::string own_file = file_json(own);
  // The answer writes the entry anew with its fields in this order, so the text differs from the
  // list's own entry, where other fields such as extra may occur and are dropped.
  const std::string chosen = fmt::format(
      R"({{"name":"{}","label":"L","bytes":5,"sha256":"{}","url":"{}/{}"}})", own, kSha, kBase, own);
  struct Case {
    std::string name, list, want;
  } cases[] = {
      {"v written before the same version", list_json("v1.4.4", {}), answer("v1.4.4", false)},
      {"a fourth zero part", list_json("1.4.4.0", {}), answer("1.4.4.0", false)},
      {"a newer pre-release", list_json("1.5.0-beta", {own_file}), answer("1.5.0-beta", true, chosen)},
      {"a pre-release of the running version", list_json("1.4.4-beta", {}), answer("1.4.4-beta", false)},
      {"a replayed older list", list_json("1.4.3", {own_file}), answer("1.4.3", false)},
      {"no file for the kind", list_json("1.5.0", {file_json("orvenast-setup.exe")}),
       "not found: no Portable (single file) file in release 1.5.0"},
      {"the first fitting file", list_json("1.5.0", {file_json("orvenast-linux-a"), own_file}),
       answer("1.5.0", true,
              fmt::format(R"({{"name":"orvenast-linux-a","label":"L","bytes":5,"sha256":"{}","url":"{}/orvenast-linux-a"}})",
                          kSha, kBase))},
      {"an entry without a label",
       list_json("1.5.0", {fmt::format(R"({{"name":"{}","bytes":5,"sha256":"{}","url":"{}/{}","extra":[1]}})", own, kSha, kBase, own)}),
       answer("1.5.0", true, fmt::format(R"({{"name":"{}","label":"","bytes":5,"sha256":"{}","url":"{}/{}"}})", own, kSha, kBase, own))},
      {"another processor's build", list_json("1.5.0", {file_json(other), own_file}), answer("1.5.0", true, chosen)},
      {"only another processor's build", list_json("1.5.0", {file_json(other)}),
       "not found: no Portable (single file) file in release 1.5.0"},
      {"unsafe name", list_json("1.5.0", {file_json("orvenast-linux x")}),
       "unsupported: manifest entry for orvenast-linux x is not acceptable"},
      {"63-digit sha", list_json("1.5.0", {file_json(own, "", std::string(63, 'a'))}),
       fmt::format("unsupported: manifest entry for {} is not acceptable", own)},
      {"url outside /orvenast/", list_json("1.5.0", {file_json(own, "https://" ORVN_MAKER_SITE_HOST "/other/" + own)}),
       fmt::format("unsupported: manifest entry for {} is not acceptable", own)},
      {"url on another host", list_json("1.5.0", {file_json(own, "https://github.com/orvenast/" + own)}),
       fmt::format("unsupported: manifest entry for {} is not acceptable", own)},
      {"url with a port", list_json("1.5.0", {file_json(own, "https://" ORVN_MAKER_SITE_HOST ":8443/orvenast/" + own)}),
       fmt::format("unsupported: manifest entry for {} is not acceptable", own)},
      {"url with the base as a mere prefix", list_json("1.5.0", {file_json(own, std::string(kBase) + "x/" + own)}),
       fmt::format("unsupported: manifest entry for {} is not acceptable", own)},
      {"missing bytes", list_json("1.5.0", {file_json(own, "", kSha, "")}),
       "parse builds.json: missing field `bytes`"},
      {"a key twice", R"({"version":"1.5.0","version":"1.6.0","files":[]})",
       "parse builds.json: duplicate field `version`"},
  };
  // Each case gets a new rig, and with it a new key and an empty server, so nothing served for one
  // case can answer the next.
  for (const Case& c : cases) {
    CheckRig rig;
    rig.publish(c.list);
    EXPECT_EQ(rig.check(), c.want) << c.name;
  }
}

TEST(UpdateCheck, AskWithinTheirLimitsAndNotAtAllWithoutAKey) {
  CheckRig rig;
  rig.publish(list_json("1.4.4", {}));
  rig.check();
  EXPECT_EQ(rig.http.urls(), (std::vector<std::string>{rig.source.base + "/builds.json",
                                                       rig.source.base + "/builds.json.sig"}));
  // The signature is asked for last, so the limit remembered here is the one for the signature and
  // not the one for the list.
  EXPECT_EQ(rig.http.last_limit(), kSignatureLimit);
  EXPECT_EQ(kBuildListLimit, 1u << 20);

  // A build made without a key says that it never updates itself; a key
  // that is not one (only a test tool can give such) is refused as such.
  for (const auto& [key, want] : {std::pair{"", "unsupported: this build has no update key"},
                                  std::pair{"x", "unsupported: update signature: bad public key"}}) {
    // The list is served and properly signed, so the refusal can come only from the key. The empty
    // record of addresses shows that the key is tested before the first request.
    CheckRig keyless;
    keyless.source.public_key = key;
    keyless.publish(list_json("1.5.0", {}));
    EXPECT_EQ(keyless.check(), want) << key;
    EXPECT_TRUE(keyless.http.urls().empty()) << key;
  }
}

TEST(UpdateCheck, AnUnsignedListIsNeverRead) {
  CheckRig rig;
  rig.publish(list_json("1.5.0", {}));
  // Only the list is replaced, and the old signature stays. The text is not JSON, so a check that
  // parsed before verifying would answer with a parse error; the signature message proves the
  // order.
  rig.http.serve(rig.source.base + "/builds.json", "not json at all");
  EXPECT_EQ(rig.check(), "unsupported: update signature: does not match");
}

TEST(UpdateCheck, BuildFilesFitTheirKinds) {
  // Letter case is ignored in names and endings, and the first fitting name wins. An ending alone
  // may not be enough: x-setup.exe is passed over for the portable build, and orvenast-linu falls
  // one letter short of the Linux prefix. An empty want means that nothing fits.
  struct Case {
    PackageKind kind;
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {PackageKind::WinInstaller, {"orvenast-windows-Setup.EXE", "x.msi"}, "orvenast-windows-Setup.EXE"},
      {PackageKind::WinPortable, {"x-setup.exe", "orvenast-windows.exe"}, "orvenast-windows.exe"},
      {PackageKind::WinMsi, {"x.exe", "X.MSI"}, "X.MSI"},
      {PackageKind::LinuxDeb, {fmt::format("orvenast_{}.deb", kOtherArch), "orvenast.deb"}, "orvenast.deb"},
      {PackageKind::LinuxAppImage, {"o.AppImage"}, "o.AppImage"},
      {PackageKind::LinuxBinary, {"orvenast-linu", "Orvenast-Linux"}, "Orvenast-Linux"},
      {PackageKind::MacApp, {"orvenast-macos", "o.dmg"}, "o.dmg"},
      {PackageKind::MacBinary, {"o.dmg", "orvenast-macos-universal"}, "orvenast-macos-universal"},
      {PackageKind::LinuxBinary, {".deb", "orvenast-macos"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<ManifestFile> files;
    // Only the name is filled in and the other fields keep their defaults, so the choice must not
    // depend on size, digest or address.
    for (const auto& n : c.names) files.push_back({.name = n});
    auto found = find_build_file(files, c.kind);
    EXPECT_EQ(found ? found->name : "", c.want) << c.names.front();
  }
}

TEST(UpdateCheck, SafeFileNames) {
  for (std::string_view ok : {"a", "orvenast-linux_1.5.0", "A-Z.9"}) {
    EXPECT_TRUE(is_safe_file_name(ok)) << ok;
  }
  EXPECT_TRUE(is_safe_file_name(std::string(120, 'a')));
  // The name becomes the last part of a path in the download folder, so separators, a colon, a
  // blank and a leading dot are refused, as is a letter outside ASCII. The longest name taken has
  // 120 characters.
  for (std::string_view bad : {"", ".hidden", "a b", "a/b", "..", "ä", "a\\b", "a:b"}) {
    EXPECT_FALSE(is_safe_file_name(bad)) << bad;
  }
  EXPECT_FALSE(is_safe_file_name(std::string(121, 'a')));
}

// --- update-state.json ------------------------------------------------------

TEST(UpdateState, AnythingUnreadableIsTheEmptyState) {
  TempDir dir;
  EXPECT_EQ(read_update_state(dir.path()), UpdateState{});
  // A wrong type or text after the JSON drops the whole state, even a lastCheck that could be
  // read, whereas an unknown field is ignored. Members missing from pending are read as empty
  // strings, so a partial record still counts as a waiting update.
  struct Case {
    std::string text;
    UpdateState want;
  } cases[] = {
      {"", {}},
      {"[]", {}},
      {R"({"lastCheck":"5"})", {}},
      {R"({"lastCheck":5} x)", {}},
      {R"({"lastCheck":5,"pending":null,"other":1})", {5, std::nullopt}},
      {R"({"pending":{"version":"1.5.0","name":"n"}})", {0, Pending{"1.5.0", "n", "", ""}}},
  };
  for (const Case& c : cases) {
    test::write_file(dir / "update-state.json", c.text);
    EXPECT_EQ(read_update_state(dir.path()), c.want) << c.text;
  }
  fs::remove(dir / "update-state.json");
  // With a folder in the place of the file the name exists but cannot be read as a file; that too
  // must give the empty state and not an error.
  fs::create_directory(dir / "update-state.json");
  EXPECT_EQ(read_update_state(dir.path()), UpdateState{});
}

TEST(UpdateState, IsWrittenPrettyWithItsFolder) {
  TempDir dir;
  const fs::path folder = dir / "a" / "data";
  ASSERT_TRUE(write_update_state({7, std::nullopt}, folder));
  EXPECT_EQ(test::read_file(folder / "update-state.json"), "{\n  \"lastCheck\": 7,\n  \"pending\": null\n}");
  // The path holds a backslash followed by the letter n, not a line end. In the JSON each
  // backslash is doubled, while the letter outside ASCII is written as it is.
  ASSERT_TRUE(write_update_state({8, Pending{"1.5.0", "n", "C:\\Ü\\n", "ab"}}, folder));
  EXPECT_EQ(test::read_file(folder / "update-state.json"),
            "{\n  \"lastCheck\": 8,\n  \"pending\": {\n    \"version\": \"1.5.0\",\n    \"name\": \"n\",\n"
            "    \"path\": \"C:\\\\Ü\\\\n\",\n    \"sha256\": \"ab\"\n  }\n}");
  // A plain file where a parent folder should be makes the write fail. Only the start of the
  // message is compared, which leaves the reason after the path open.
  test::write_file(dir / "file", "x");
  EXPECT_EQ(message_of(write_update_state({}, dir / "file" / "data")).rfind("io " + (dir / "file" / "data").string(), 0), 0u);
}

// --- download and proof -----------------------------------------------------

ManifestFile build_file(std::string_view name, std::string_view body) {
  // The size and digest are taken from the body, so the entry is true to it; the cases below then
  // make one field false at a time.
  return {std::string(name), "", body.size(), sha256_hex(body), fmt::format("{}/{}", kBase, name)};
}

TEST(UpdateDownload, KeepsOnlyWhatMatchesTheList) {
  TempDir dir;
  const fs::path folder = dir / "cache" / "update";
  FakeHttp http;
  const std::string body = "new build";
  http.serve(build_file("b", body).url, body);

  ManifestFile wrong_sha = build_file("b", "other");
  // The digest belongs to "other", which has 5 bytes, so the size is set back to the 9 bytes
  // really served. Otherwise this case would break two rules at once and could not show which one
  // refused the file.
  wrong_sha.bytes = body.size();
  ManifestFile wrong_size = build_file("b", body);
  wrong_size.bytes = 4;
  ManifestFile wrong_name = build_file(".b", body);
  struct Case {
    std::string name;
    ManifestFile file;
    std::string want;
  } cases[] = {
      {"unsafe name", wrong_name, "unsupported: file name .b"},
      {"digest", wrong_sha,
       fmt::format("checksum mismatch for {}: expected {}, got {}", wrong_sha.url, wrong_sha.sha256, sha256_hex(body))},
      {"size", wrong_size, fmt::format("checksum mismatch for {}: expected 4 bytes, got 9 bytes", wrong_size.url)},
  };
  for (const Case& c : cases) {
    auto saved = download_app_update(http, c.file, folder);
    EXPECT_EQ(saved ? "ok" : saved.error().message(), c.want) << c.name;
  }
  // Neither refused download may leave a file under its final name, where a later step could take
  // it for a good one.
  EXPECT_FALSE(fs::exists(folder / "b"));
  EXPECT_EQ(http.urls().size(), 2u);  // the unsafe name was refused before any request

  // The second round finds the file of the first already there, and must still end with the same
  // path and content instead of failing on it.
  for (int round = 0; round < 2; ++round) {
    auto saved = download_app_update(http, build_file("b", body), folder);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(*saved, folder / "b");
    EXPECT_EQ(test::read_file(*saved), body);
  }
}

TEST(UpdateDownload, VerifyProvesAKeptFile) {
  TempDir dir;
  test::write_file(dir / "f", "abc");
  const std::string sha = sha256_hex("abc");
  EXPECT_EQ(message_of(verify_update_file(dir / "f", upper(sha))), "ok");
  test::write_file(dir / "f", "abd");
  // The digest was passed in capitals, yet the message shows it in small letters: both sides are
  // brought to one form before they are compared and printed.
  EXPECT_EQ(message_of(verify_update_file(dir / "f", upper(sha))),
            fmt::format("checksum mismatch for {}: expected {}, got {}", (dir / "f").string(), sha, sha256_hex("abd")));
  // A digest of 63 digits is not reported as malformed; it simply never equals the real one, and
  // so counts as a mismatch.
  EXPECT_EQ(message_of(verify_update_file(dir / "f", sha.substr(1))).rfind("checksum mismatch", 0), 0u);
  EXPECT_EQ(message_of(verify_update_file(dir / "missing", sha)).rfind("io " + (dir / "missing").string(), 0), 0u);
}

// --- apply ------------------------------------------------------------------

class FakeLauncher final : public UpdateLauncher {
 public:
  Started restart(const fs::path& program) override {
    restarted.push_back(program);
    // The content is read at the moment of the call, not after the test, which proves that the new
    // build was in place before the restart was asked for.
    content_at_restart = test::read_file(program);
    return answer;
  }
  Started open_file(const fs::path& file) override {
    opened.push_back(file);
    return answer;
  }
  // As it stands this means success. A test assigns an unexpected value to make the next start or
  // opening fail with that text.
  Started answer;
  std::vector<fs::path> restarted, opened;
  std::string content_at_restart;
};

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  // The mask drops the file type from st_mode and keeps the permission bits, so the result can be
  // compared with 0755 directly. If stat fails, the zeroed struct gives 0, which no test expects.
  return st.st_mode & 07777;
}

struct ProgramFolder {
  // The paths below are built from dir, so it must be declared before them. It also owns the
  // folder for as long as the rig lives.
  TempDir dir;
  fs::path program = dir / "bin" / "orvn";
  fs::path update = dir / "update" / "orvenast-linux";
  ProgramFolder() {
    test::write_file(program, "old build");
    fs::permissions(program, fs::perms(0755));
    test::write_file(update, "new build");
  }
};

TEST(UpdateApply, ReplacesTheProgramAndKeepsTheOldOneAside) {
  ProgramFolder f;
  // A copy left from an earlier update must not stop this one; it is overwritten by the build that
  // is now being replaced.
  test::write_file(old_exe_path(f.program), "from an earlier update");
  FakeLauncher launcher;
  ASSERT_EQ(message_of(apply_app_update(PackageKind::LinuxBinary, f.program, f.update, launcher)), "ok");
  EXPECT_EQ(test::read_file(f.program), "new build");
  EXPECT_EQ(mode_of(f.program), 0755u);
  EXPECT_EQ(test::read_file(f.dir / "bin" / "orvn.old"), "old build");
  // The two entries are orvn and orvn.old. A third would be the temporary copy that is written
  // beside the program first.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.dir / "bin"), fs::directory_iterator()), 2)
      << "no staged copy left";
  EXPECT_EQ(test::read_file(f.update), "new build");  // copied, not moved
  EXPECT_EQ(launcher.restarted, std::vector<fs::path>{f.program});
  EXPECT_EQ(launcher.content_at_restart, "new build");

  remove_old_exe(f.program);
  EXPECT_FALSE(fs::exists(old_exe_path(f.program)));
  remove_old_exe(f.program);  // nothing left: nothing happens
}

TEST(UpdateApply, AFailureLeavesAUsableProgram) {
  // A folder the program may not write (the super-user writes everywhere).
  if (ProgramFolder f; fs::permissions(f.dir / "bin", fs::perms(0555)), ::access((f.dir / "bin").c_str(), W_OK) != 0) {
    FakeLauncher launcher;
    // The path in the message is that of the copy beside the program, with the rest of its name
    // left open. The failure thus comes while the copy is being made, before the program itself is
    // touched, and nothing is restarted.
    EXPECT_EQ(message_of(apply_app_update(PackageKind::LinuxAppImage, f.program, f.update, launcher))
                  .rfind("io " + (f.dir / "bin" / "orvn.orvn-").string(), 0),
              0u);
    EXPECT_EQ(test::read_file(f.program), "old build");
    EXPECT_TRUE(launcher.restarted.empty());
  }
  {
    // A folder where the program should be is neither linked nor moved.
    TempDir dir;
    const fs::path program = dir / "prog";
    fs::create_directories(program / "inside");
    test::write_file(dir / "u", "new");
    FakeLauncher launcher;
    EXPECT_EQ(message_of(apply_app_update(PackageKind::LinuxBinary, program, dir / "u", launcher))
                  .rfind("io " + program.string(), 0),
              0u);
    EXPECT_TRUE(fs::is_directory(program / "inside"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2)
        << "no staged copy left";
  }
  {
    ProgramFolder f;
    FakeLauncher launcher;
    // The restart is the last step, so this failure arrives when the files are already exchanged.
    // It is reported as an io error that names the program and carries the launcher's own text.
    launcher.answer = std::unexpected("no helper");
    EXPECT_EQ(message_of(apply_app_update(PackageKind::LinuxBinary, f.program, f.update, launcher)),
              fmt::format("io {}: no helper", f.program.string()));
  }
  FakeLauncher launcher;
  // A bare name and an empty path have no parent folder in which a copy could be staged. The
  // update file "u" is not created for this, so the message also shows that the folder is tested
  // first.
  EXPECT_EQ(message_of(apply_app_update(PackageKind::LinuxBinary, "orvn", "u", launcher)),
            "no folder for the running file");
  EXPECT_EQ(message_of(apply_app_update(PackageKind::LinuxBinary, "", "u", launcher)),
            "no folder for the running file");
}

TEST(UpdateApply, APackageIsHandedToTheSystem) {
  FakeLauncher launcher;
  // None of these paths needs to exist, because for a package kind the file is only passed to the
  // launcher. A failure therefore names the package, not the program.
  EXPECT_EQ(message_of(apply_app_update(PackageKind::LinuxDeb, "/usr/bin/orvn", "/c/o.deb", launcher)), "ok");
  EXPECT_EQ(launcher.opened, std::vector<fs::path>{"/c/o.deb"});
  launcher.answer = std::unexpected("no handler");
  EXPECT_EQ(message_of(apply_app_update(PackageKind::LinuxDeb, "/usr/bin/orvn", "/c/o.deb", launcher)),
            "io /c/o.deb: no handler");
}

TEST(UpdateApply, AWaitingDownloadIsOnlyEverTheProgramsOwnFile) {
  const fs::path folder = "/c/update";
  EXPECT_EQ(pending_file({"1", "a.deb", "/c/update/a.deb", ""}, folder), fs::path("/c/update/a.deb"));
  // The recorded path must equal the folder joined with the name, and the name must be acceptable
  // as well. The second and fourth records pass the first test, since "/c/update/.." is the folder
  // plus "..", and fall only by their names. The third leads to the same file but is spelled
  // otherwise, so it is refused too.
  for (const Pending& p : {Pending{"1", "a.deb", "/home/u/.bashrc", ""}, Pending{"1", "..", "/c/update/..", ""},
                           Pending{"1", "a.deb", "/c/update/./a.deb", ""}, Pending{"1", "", "/c/update/", ""}}) {
    EXPECT_EQ(pending_file(p, folder), std::nullopt) << p.path;
  }
}

// --- the start --------------------------------------------------------------

struct StartRig {
  test::TempDir dir;
  fs::path data = dir / "data";
  fs::path cache = dir / "cache";
  fs::path program = dir / "bin" / "orvn";
  fs::path download = cache / "update" / "orvenast-linux";
  FakeLauncher launcher;

  StartRig() {
    test::write_file(program, "old build");
    test::write_file(download, "new build");
  }
  void settings(std::string_view mode) {
    Settings s;
    s.updateMode = std::string(mode);
    // ASSERT_TRUE can stand only in a function that returns void, and on failure it leaves this
    // helper, not the test that called it.
    ASSERT_TRUE(save_settings(data, s));
  }
  void pending(std::string_view version, std::string sha = sha256_hex("new build")) {
    // The 42 is a mark: clearing the waiting update must leave the time of the last check as it
    // was, and the tests look for it afterwards.
    ASSERT_TRUE(write_update_state({42, Pending{std::string(version), "orvenast-linux", download.string(), sha}}, data));
  }
  // The result tells whether an update was installed. The running version is 1.4.4 here too.
  bool start(PackageKind kind = PackageKind::LinuxBinary) {
    return finish_pending_update({kind, program}, "1.4.4", data, cache, launcher);
  }
};

TEST(UpdateStart, WithoutAWaitingUpdateOnlyTheOldProgramGoes) {
  StartRig rig;
  test::write_file(old_exe_path(rig.program), "old");
  EXPECT_FALSE(rig.start());
  EXPECT_FALSE(fs::exists(old_exe_path(rig.program)));
  // With nothing waiting there is nothing to clear, so the start must not create a state file.
  EXPECT_FALSE(fs::exists(rig.data / "update-state.json"));
}

TEST(UpdateStart, AWaitingUpdateIsInstalledOnlyWhenEveryTestPasses) {
  // Every refused case differs from a good one in a single condition: version, mode, kind or
  // digest. Version 1.4.10 is there because it is newer by number but would sort before 1.4.4 as
  // text. The mode must be exactly auto, so Auto does not count.
  struct Case {
    std::string name, version, mode;
    PackageKind kind;
    std::string sha;
    bool installed;
  } cases[] = {
      {"qualifies", "1.4.10", "auto", PackageKind::LinuxBinary, "", true},
      {"AppImage qualifies", "1.5.0", "auto", PackageKind::LinuxAppImage, "", true},
      {"same version", "1.4.4", "auto", PackageKind::LinuxBinary, "", false},
      {"a pre-release of the running version", "1.4.4-rc1", "auto", PackageKind::LinuxBinary, "", false},
      {"mode notify", "1.5.0", "notify", PackageKind::LinuxBinary, "", false},
      {"mode Auto", "1.5.0", "Auto", PackageKind::LinuxBinary, "", false},
      {"a package kind", "1.5.0", "auto", PackageKind::LinuxDeb, "", false},
      {"file changed", "1.5.0", "auto", PackageKind::LinuxBinary, sha256_hex("other"), false},
  };
  for (const Case& c : cases) {
    StartRig rig;
    rig.settings(c.mode);
    // An empty sha in the table means the true digest of the download, so only the last case has
    // to give one.
    rig.pending(c.version, c.sha.empty() ? sha256_hex("new build") : c.sha);
    EXPECT_EQ(rig.start(c.kind), c.installed) << c.name;
    // The record is cleared whatever the outcome, so a refused update is not tried again at each
    // start. The download stays only when it was installed.
    EXPECT_EQ(test::read_file(rig.data / "update-state.json"), "{\n  \"lastCheck\": 42,\n  \"pending\": null\n}")
        << c.name;
    EXPECT_EQ(fs::exists(rig.download), c.installed) << c.name;
    EXPECT_EQ(test::read_file(rig.program), c.installed ? "new build" : "old build") << c.name;
  }
}

TEST(UpdateStart, AFailedInstallOrAForeignPathIsDiscarded) {
  {
    StartRig rig;
    rig.settings("auto");
    rig.pending("1.5.0");
    // Every test before the install passes, and only the restart fails. The start must then report
    // false, so that the running program carries on, and must still drop the record and the
    // download.
    rig.launcher.answer = std::unexpected("no helper");
    EXPECT_FALSE(rig.start());
    EXPECT_FALSE(fs::exists(rig.download));
    EXPECT_EQ(read_update_state(rig.data), (UpdateState{42, std::nullopt}));
  }
  {
    // A record that names a file of the user's is cleared, and the file stays.
    StartRig rig;
    rig.settings("auto");
    const fs::path own = rig.dir / "notes.txt";
    test::write_file(own, "mine");
    // Version, mode and digest are all in order, so the path outside the update folder is the only
    // reason to refuse. Deleting the download without that test would remove the user's own file.
    ASSERT_TRUE(write_update_state({1, Pending{"1.5.0", "orvenast-linux", own.string(), sha256_hex("mine")}}, rig.data));
    EXPECT_FALSE(rig.start());
    EXPECT_EQ(test::read_file(own), "mine");
    EXPECT_EQ(test::read_file(rig.program), "old build");
    EXPECT_EQ(read_update_state(rig.data), (UpdateState{1, std::nullopt}));
  }
}

// --- packaging kind ---------------------------------------------------------

TEST(PackageKind, ClassifiesByLocation) {
  // The first value ends in a separator and the second is nothing but one. The first must be
  // trimmed, and the second must be dropped, because an empty folder name would be a prefix of
  // every path.
  const std::map<std::string, std::string> vars = {{"ProgramFiles", "C:\\Program Files\\"},
                                                   {"ProgramW6432", "\\"}};
  const EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    auto found = vars.find(std::string(name));
    return found == vars.end() ? std::nullopt : std::optional(found->second);
  };
  const EnvLookup none = [](std::string_view) { return std::optional<std::string>(); };
  // An uninstall.exe beside the program marks an installed copy. It exists only in D:\Tools, so
  // the Program Files cases are decided by their location.
  const RegularFileTest uninstaller_in_tools = [](const std::string& p) { return p == "D:\\Tools\\uninstall.exe"; };
  // A folder must match up to a separator: "Program Files (x86)" is not inside "Program Files",
  // and "/usr" itself is not inside it. Letter case is ignored, on Linux as well. The AppImage
  // flag comes before the location, which is why /usr/bin/app gives two different answers.
  struct Case {
    std::string os, path;
    bool appimage;
    EnvLookup env;
    PackageKind want;
  } cases[] = {
      {"windows", "C:\\Program Files\\Tools\\app.exe", false, env, PackageKind::WinMsi},
      {"windows", "C:\\PROGRAM FILES\\Tools\\app.exe", false, env, PackageKind::WinMsi},
      {"windows", "C:\\Program Files (x86)\\Tools\\app.exe", false, env, PackageKind::WinPortable},
      {"windows", "D:\\Tools\\app.exe", false, env, PackageKind::WinInstaller},
      {"windows", "D:\\Apps\\Program Files Tools\\app.exe", false, none, PackageKind::WinMsi},
      {"windows", "", false, none, PackageKind::WinPortable},
      {"macos", "/Applications/Tools.app/Contents/MacOS/app", false, none, PackageKind::MacApp},
      {"macos", "/usr/local/bin/app", false, none, PackageKind::MacBinary},
      {"linux", "/usr/bin/app", false, none, PackageKind::LinuxDeb},
      {"linux", "/OPT/x/app", false, none, PackageKind::LinuxDeb},
      {"linux", "/usr", false, none, PackageKind::LinuxBinary},
      {"linux", "/home/u/app", false, none, PackageKind::LinuxBinary},
      {"linux", "/usr/bin/app", true, none, PackageKind::LinuxAppImage},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_install_location(c.os, c.path, c.appimage, c.env, uninstaller_in_tools), c.want)
        << c.os << " " << c.path;
  }
  // The folders come back in small letters, with forward slashes and no separator at the end.
  EXPECT_EQ(program_files_dirs(env), std::vector<std::string>{"c:/program files"});
}

TEST(PackageKind, DetectionConfirmsAPackageWithDpkg) {
  auto owned = [](const fs::path& p) { return p == "/usr/bin/orvn"; };
  auto probe = [&](fs::path exe, std::optional<fs::path> appimage) {
    // The plus turns the lambda, which captures nothing, into a plain function pointer.
    auto d = detect_package_kind(KindProbe{std::move(exe), std::move(appimage), +owned});
    return std::pair{d.kind, d.program};
  };
  EXPECT_EQ(probe("/usr/bin/orvn", std::nullopt), std::pair(PackageKind::LinuxDeb, fs::path("/usr/bin/orvn")));
  EXPECT_EQ(probe("/usr/local/bin/orvn", std::nullopt),
            std::pair(PackageKind::LinuxBinary, fs::path("/usr/local/bin/orvn")));
  // The program to update is the AppImage file itself, not the executable inside its mount.
  EXPECT_EQ(probe("/tmp/.mount/orvn", fs::path("/home/u/O.AppImage")),
            std::pair(PackageKind::LinuxAppImage, fs::path("/home/u/O.AppImage")));
  // dpkg reads a query as a pattern, so the star, question mark, opening bracket and backslash are
  // escaped. A path under /usr is asked for a second time without that prefix, since a package may
  // have recorded it as /bin or /lib.
  EXPECT_EQ(dpkg_queries("/usr/bin/a*b?[c]\\d"),
            (std::vector<std::string>{"/usr/bin/a\\*b\\?\\[c]\\\\d", "/bin/a\\*b\\?\\[c]\\\\d"}));
  EXPECT_EQ(dpkg_queries("/opt/o/orvn"), std::vector<std::string>{"/opt/o/orvn"});
  EXPECT_EQ(dpkg_queries("/usr/lib/o/orvn").back(), "/lib/o/orvn");
}

TEST(PackageKind, TheRunningTestIsASingleFile) {
  const DetectedKind d = detect_package_kind();
  EXPECT_EQ(d.program, fs::canonical("/proc/self/exe"));
  // The variable alone proves nothing: it names a file that does not exist, so the test program
  // must not be taken for an AppImage.
  test::ScopedEnv appimage("APPIMAGE", "/nonexistent/O.AppImage");
  EXPECT_NE(detect_package_kind().kind, PackageKind::LinuxAppImage);
}

// --- the restart helper -----------------------------------------------------

std::int64_t now_ns() {
  // The system clock is used because the shell's date +%s%N also counts nanoseconds since 1970,
  // and the two numbers are compared below.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(UpdateRestart, TheHelperStartsNothingBeforeTheOldProcessEnded) {
  TempDir dir;
  const fs::path started = dir / "started", ended = dir / "ended";
  // The child plays the old program that asks for a restart and then ends, while the parent stays
  // to watch what happens after it.
  const pid_t old = ::fork();
  ASSERT_GE(old, 0);
  if (old == 0) {
    // The restarted program is a shell, and these arguments make it write down the time at which
    // it ran.
    SystemLauncher launcher({"-c", fmt::format("date +%s%N > {}", started.string())});
    const bool ok = launcher.restart("/bin/sh").has_value();
    // The child lives on for 300 ms after asking. A helper that did not wait would start the shell
    // in this gap, and its time would then be smaller than the one written to ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    test::write_file(ended, std::to_string(now_ns()));
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(old, &status, 0);
  // The exit code carries the result of restart out of the child, where a failed expectation would
  // not reach this process.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Up to a minute, many times what the helper needs to start it.
  for (int i = 0; i < 3000 && test::read_file(started).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(test::read_file(started).empty()) << "the program was not started again";
  EXPECT_GE(std::stoll(test::read_file(started)), std::stoll(test::read_file(ended)));
}

}  // namespace
}  // namespace orvn
