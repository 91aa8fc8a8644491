// Repository keys and ids, the remotes of reapack.ini, and the effective
// repository list.
#include <gtest/gtest.h>

#include "manager/digest.hpp"
#include "manager/installs_store.hpp"
#include "repos.hpp"
#include "support/testutil.hpp"

namespace orvn {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Checks that a repository written in several ways counts as one. A URL is reduced to a key, the
// id is a digest of that key, and remote lookups and the merged list go by it. The remotes are
// first parsed from text, then read from a folder, then merged with the built-in repositories and
// the user's settings; load_repos finally does all of this from a data folder. The two constants
// are one index in GitHub's two raw forms, so they can stand in for each other wherever keys are
// compared.
constexpr std::string_view kExtensionsRaw =
    "https://raw.githubusercontent.com/ReaTeam/Extensions/master/index.xml";
constexpr std::string_view kExtensionsWeb =
    "https://github.com/ReaTeam/Extensions/raw/master/index.xml";

TEST(RepoKey, SameRepositoryInEveryForm) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string(kExtensionsRaw), "gh/reateam/extensions/master/index.xml"},
      {std::string(kExtensionsWeb), "gh/reateam/extensions/master/index.xml"},
      {"https://raw.githubusercontent.com/ReaTeam/Extensions/refs/heads/master/index.xml",
       "gh/reateam/extensions/master/index.xml"},
      {"https://github.com/ReaTeam/Extensions/raw/refs/heads/master/index.xml",
       "gh/reateam/extensions/master/index.xml"},
      {"http://GITHUB.com/ReaTeam/Extensions/raw/master/index.xml//",
       "gh/reateam/extensions/master/index.xml"},
      // Only the raw forms are GitHub's; everything else stays as written.
      {"https://github.com/ReaTeam/Extensions/blob/master/index.xml",
       "github.com/reateam/extensions/blob/master/index.xml"},
      {"https://www.github.com/a/b/raw/m/i.xml", "www.github.com/a/b/raw/m/i.xml"},
      {"https://github.com:443/a/b/raw/m/i.xml", "github.com:443/a/b/raw/m/i.xml"},
      {"https://github.com/a/b/raw", "github.com/a/b/raw"},
      {"https://raw.githubusercontent.com/a/b/refs", "gh/a/b/refs"},
      {"  HTTP://Example.ORG/Index.xml///  ", "example.org/index.xml"},
      {"\u00a0https://example.org/i.xml?X=1#F\u2003", "example.org/i.xml?x=1#f"},
      {"https://\u00dcber.example/X", "\u00dcber.example/x"},
      {"ftp://example.org/x", "ftp://example.org/x"},
      {"", ""},
      {"///", ""},
  };
  for (const auto& [url, key] : cases) EXPECT_EQ(repo_url_key(url), key) << url;
}

TEST(RepoKey, IdsAreSeventeenCharactersOfTheKeysDigest) {
  EXPECT_EQ(repo_id(""), "repo-e3b0c44298fc");
  EXPECT_EQ(repo_id("/"), repo_id(""));
  EXPECT_EQ(repo_id(kExtensionsWeb), repo_id(kExtensionsRaw));
  // Five characters of prefix and the first 12 hex digits of the digest make the seventeen. The
  // digest is taken of the key and not of the URL, which is why both GitHub forms share an id.
  EXPECT_EQ(repo_id(kExtensionsRaw), "repo-" + sha256_hex("gh/reateam/extensions/master/index.xml").substr(0, 12));
  EXPECT_NE(repo_id("https://example.org/a.xml"), repo_id("https://example.org/b.xml"));
}

// Nearly each line tries one rule. Dropped are entries before the first section or under another
// one, the capital REMOTE3, a number that is not one or does not fit 32 bits (4294967296 is 2 to
// the 32nd), the plain http URL, and entries with an empty or absent name or URL. "[Remotes]" is
// accepted in its other case, "[ remotes ]" with blanks is not, and a second "[remotes]" carries
// on the first.
constexpr std::string_view kRemotesText =
    "; remote0=Outside|https://outside.example/index.xml\r\n"
    "remote0=Outside|https://outside.example/index.xml\r\n"
    "[general]\r\n"
    "remote0=Wrong section|https://x.example/i.xml\r\n"
    "[Remotes]\r\n"
    "remote2=Two|https://two.example/index.xml|1|2\r\n"
    " remote0 = Zero | https://zero.example/index.xml | 0 |2\r\n"
    "remote1=One|https://one.example/index.xml\r\n"
    "remote5=Five|https://five.example/index.xml| false |2\r\n"
    "remote1=One again|https://one-again.example/index.xml|no\r\n"
    "REMOTE3=Capital|https://cap.example/index.xml\r\n"
    "remote03=Three|https://three.example/index.xml|1\r\n"
    "remote+4=Four|https://four.example/index.xml\r\n"
    "remote4294967296=Overflow|https://o.example/i.xml\r\n"
    "remote6=Plain|http://plain.example/index.xml\r\n"
    "remote7=No url\r\n"
    "remote8=|https://empty-name.example/i.xml\r\n"
    "remote9=Empty url|\r\n"
    "remoteX=Letters|https://x.example/i.xml\r\n"
    "[ remotes ]\r\n"
    "remote11=Blanks|https://blanks.example/i.xml\r\n"
    "[remotes]\r\n"
    "remote12=Again|https://again.example/i.xml\r\n";

TEST(ReapackRemotes, ReadsTheRemotesSectionInNumberOrder) {
  // Sorted by the parsed number, so "03" is 3 and "+4" is 4; the two entries numbered 1 keep their
  // order in the file. Only "0" switches a remote off, also with blanks around it: "false", "no"
  // and an absent field all leave it on.
  const std::vector<ReapackRemote> expected = {
      {"Zero", "https://zero.example/index.xml", false},
      {"One", "https://one.example/index.xml", true},
      {"One again", "https://one-again.example/index.xml", true},
      {"Two", "https://two.example/index.xml", true},
      {"Three", "https://three.example/index.xml", true},
      {"Four", "https://four.example/index.xml", true},
      {"Five", "https://five.example/index.xml", true},
      {"Again", "https://again.example/i.xml", true},
  };
  EXPECT_EQ(parse_reapack_remotes(kRemotesText), expected);
  EXPECT_TRUE(parse_reapack_remotes("").empty());
  EXPECT_TRUE(parse_reapack_remotes("[remotes]").empty());
}

// A missing folder, or a folder where the file should be, gives an empty list, so callers have no
// error to handle.
TEST(ReapackRemotes, FileReadingNeverFails) {
  TempDir dir;
  EXPECT_TRUE(read_reapack_remotes(dir / "missing").empty());
  fs::create_directories(dir / "folder-named-ini" / "reapack.ini");
  EXPECT_TRUE(read_reapack_remotes(dir / "folder-named-ini").empty());

  // The byte E9 would open a longer UTF-8 sequence, but the "|" after it cannot continue one. It
  // becomes U+FFFD (EF BF BD) and the separator survives, so the URL and the switch are still
  // read.
  write_file(dir / "latin1" / "reapack.ini",
             "[remotes]\nremote0=Caf\xe9|https://cafe.example/index.xml|0|2\n");
  const auto remotes = read_reapack_remotes(dir / "latin1");
  ASSERT_EQ(remotes.size(), 1u);
  EXPECT_EQ(remotes[0].name, "Caf\xef\xbf\xbd");
  EXPECT_FALSE(remotes[0].enabled);
}

// The only remote is switched off and still counts as present. The "blob" address has a key of its
// own and is not found.
TEST(ReapackRemotes, HasRemoteComparesByKeyWhateverTheSwitch) {
  TempDir dir;
  write_file(dir / "reapack.ini",
             "[remotes]\nremote0=ReaTeam Extensions|" + std::string(kExtensionsWeb) +
                 "|0|2\nsize=1\n");
  EXPECT_TRUE(reapack_has_remote(dir.path(), kExtensionsRaw));
  EXPECT_TRUE(reapack_has_remote(dir.path(), "HTTP://github.com/reateam/extensions/raw/master/index.xml/"));
  EXPECT_FALSE(reapack_has_remote(dir.path(), "https://github.com/ReaTeam/Extensions/blob/master/index.xml"));
  EXPECT_FALSE(reapack_has_remote(dir / "missing", kExtensionsRaw));
}

TEST(RepositoryList, BuiltInRepositoriesAlone) {
  const auto rows = builtin_repositories({}, {});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "Pellwick ReaScripts");
  // The last three values are the switch, the origin and whether the user may remove the row: a
  // built-in one is on and stays.
  EXPECT_EQ(rows[1], (RepoRow{repo_id(kExtensionsRaw), "ReaTeam Extensions", std::string(kExtensionsRaw),
                              "raw.githubusercontent.com", true, RepoOrigin::builtin, false}));
}

TEST(RepositoryList, MergesByKeyAndAppliesTheUsersSwitches) {
  const std::string x = "https://x.example/index.xml";
  const std::string y = "https://Y.example/index.xml";
  // X appears in both lists, the second time with a closing slash. The first listing supplies the
  // name and URL of the row.
  const std::vector<std::vector<ReapackRemote>> remotes = {
      {{"ReaTeam Extensions", std::string(kExtensionsWeb), true}, {"X", x, false}},
      {{"X elsewhere", x + "/", true}, {"Y", y, true}},
  };
  RepoSettings settings;
  // The first of these has the key of Y in the lists above, so it adds no row. "not a url" is kept
  // as a row with an empty host and is not rejected here.
  settings.user = {{"Y by the user", "http://y.example/index.xml"},
                   {"Z", "https://z.example/index.xml"},
                   {"Broken", "not a url"}};
  // Overrides are found by id. X is off in its first list and ends up on through its override, and
  // Z goes off; the one for the built-in repository has no effect, as its row stays on.
  settings.overrides = {{repo_id(kExtensionsRaw), false},
                        {repo_id(x), true},
                        {repo_id("https://z.example/index.xml"), false}};

  // Built-in rows come first, then those from ReaPack, then the user's own, and only the last
  // group is removable. Y keeps its capital in the URL while its host is in lower case.
  const std::vector<RepoRow> expected = {
      builtin_repositories({}, {})[0],
      {repo_id(kExtensionsRaw), "ReaTeam Extensions", std::string(kExtensionsRaw),
       "raw.githubusercontent.com", true, RepoOrigin::builtin, false},
      {repo_id(x), "X", x, "x.example", true, RepoOrigin::reapack, false},
      {repo_id(y), "Y", y, "y.example", true, RepoOrigin::reapack, false},
      {repo_id("https://z.example/index.xml"), "Z", "https://z.example/index.xml", "z.example",
       false, RepoOrigin::user, true},
      {repo_id("not a url"), "Broken", "not a url", "", true, RepoOrigin::user, true},
  };
  EXPECT_EQ(builtin_repositories(remotes, settings), expected);
}

TEST(RepositoryList, LoadedFromTheInstallationsReapackAndRepoSettings) {
  TempDir data;
  TempDir first;
  TempDir second;
  auto names = [](const std::vector<RepoRow>& rows) {
    std::vector<std::string> out;
    for (const RepoRow& r : rows) out.push_back(r.name + (r.enabled ? "" : " (off)"));
    return out;
  };
  // An empty data folder is not an error: it yields the built-in rows alone.
  EXPECT_EQ(names(load_repos(data.path()).value()),
            (std::vector<std::string>{"Pellwick ReaScripts", "ReaTeam Extensions"}));
  write_file(first / "reapack.ini",
             "[remotes]\nremote0=Ext copy|https://github.com/ReaTeam/Extensions/raw/master/index.xml|1|2\n"
             "remote1=Shared|https://a.example/index.xml|0|2\nsize=2\n");
  write_file(second / "reapack.ini", "[remotes]\nremote0=Shared again|https://A.example/index.xml|1|2\nsize=1\n");
  // Both installations have to be in the store before load_repos can find their reapack.ini; the
  // folder names keep the two ids apart.
  for (const TempDir* dir : {&first, &second}) {
    ASSERT_TRUE(upsert_install_record(
        data.path(), Install{.id = "p-" + dir->path().filename().string(), .resource_dir = dir->path()}));
  }
  RepoSettings settings;
  settings.user = {{"Mine", "https://b.example/index.xml"}, {"Shared by me", "https://a.example/index.xml"}};
  settings.overrides = {{repo_id(kBuiltinRepositories[1].url), false}, {repo_id("https://b.example/index.xml"), false}};
  ASSERT_TRUE(save_repo_settings(data.path(), settings));
  // "Ext copy" and "Shared by me" vanish because their keys are already taken. "Shared" stays off
  // as in the first folder, although the second has it on: with no override the first listing
  // decides.
  EXPECT_EQ(names(load_repos(data.path()).value()),
            (std::vector<std::string>{"Pellwick ReaScripts", "ReaTeam Extensions", "Shared (off)",
                                      "Mine (off)"}));
}

TEST(RepositoryList, RowsHaveTheirJsonForm) {
  const RepoRow row{"repo-0123456789ab", "Z", "https://z.example/i.xml", "z.example", false,
                    RepoOrigin::user, true};
  // Compared as exact text, so a renamed or reordered field, or another word for the origin, fails
  // here.
  EXPECT_EQ(json::to_compact(row),
            R"({"id":"repo-0123456789ab","name":"Z","url":"https://z.example/i.xml",)"
            R"("host":"z.example","enabled":false,"origin":"user","removable":true})");
}

TEST(ReapackRemotes, RealFilesListReaPacksDefaultRemotes) {
  ORVN_REQUIRE_REALDATA(realdata);
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(realdata)) {
    if (entry.path().filename() != "reapack.ini") continue;
    ++files;
    const auto remotes = read_reapack_remotes(entry.path().parent_path());
    // Stops the test on a wrong count, since the lines below index up to remotes[5].
    ASSERT_EQ(remotes.size(), 8u) << entry.path();
    EXPECT_EQ(remotes[0], (ReapackRemote{"ReaPack", "https://reapack.com/index.xml", true}));
    EXPECT_EQ(remotes[5].name, "ReaTeam Extensions");
    EXPECT_TRUE(reapack_has_remote(entry.path().parent_path(), kExtensionsRaw));
    for (const auto& remote : remotes) EXPECT_TRUE(remote.enabled) << remote.name;
  }
  // Without this the test would pass when the loop met no reapack.ini at all.
  EXPECT_GE(files, 2);
}

}  // namespace
}  // namespace orvn
