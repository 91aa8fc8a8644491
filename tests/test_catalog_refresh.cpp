// The catalog refresh: the three waves on their worker pools, reading each
// body by its format, the merge order and its duplicate rules, and the
// states of the sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "catalog/refresh.hpp"
#include "catalog/rows.hpp"
#include "manager/digest.hpp"
#include "net/url.hpp"
#include "support/fake_http.hpp"
#include "support/real_catalog.hpp"
#include "support/testutil.hpp"

namespace orvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using S = std::optional<std::string>;
using Ids = std::vector<std::string>;

// Fixed, so that the expected files and digests do not depend on the machine that runs the tests.
constexpr Platform kPlatform = Platform::LinuxX86_64;

// Sixty-four hex digits, the written length of a SHA-256 sum; the two differ so that a test can
// tell which one was taken.
const std::string kSumA(64, 'a');
const std::string kSumB(64, 'b');

// Looks the address up by id so that the tests follow the built-in list. An unknown id fails the
// test without stopping it, since ASSERT cannot be used in a function that returns a value.
std::string url_of(std::string_view id) {
  for (const SourceSpec& spec : BUILTIN_SOURCES) {
    if (spec.id == id) return std::string(spec.url);
  }
  ADD_FAILURE() << "no built-in source " << id;
  return {};
}

struct Pkg {
  std::string category;
  std::string name;
  std::string type;
  std::string desc = {};
};

// Builds a small ReaPack index in which each package gets a category element of its own, even if
// the name repeats. The texts go in unescaped, so they must not contain XML's special characters.
// With no packages it is still a readable index.
std::string index_xml(std::string_view name, const std::vector<Pkg>& packages) {
  std::string xml = fmt::format(R"(<?xml version="1.0" encoding="utf-8"?><index version="1" name="{}">)", name);
  for (const Pkg& p : packages) {
    // The source is for all platforms, so no package drops out because of kPlatform.
    xml += fmt::format(
        R"(<category name="{}"><reapack name="{}" type="{}" desc="{}"><version name="1.0">)"
        R"(<source platform="all">https://example.test/{}</source></version></reapack></category>)",
        p.category, p.name, p.type, p.desc, p.name);
  }
  return xml + "</index>";
}

// Links files for two systems, so the Linux one has to be picked out.
const std::string kReaperPage = R"(<h1>REAPER 7.15</h1>
<a href="files/7.x/reaper715_x64-install.exe">Windows</a>
<a href="files/7.x/reaper715_linux_x86_64.tar.xz">Linux</a>)";

// Lists one file twice with different sums, to show which of them is kept.
const std::string kHashesPage = kSumA + " *reaper715_linux_x86_64.tar.xz\n" + kSumB +
                                " *reaper715_linux_x86_64.tar.xz\n";

// A GitHub release cut down to its tag and the one asset.
const std::string kRelease =
    R"({"tag_name":"v1.2.5","assets":[{"name":"reaper_reapack-x86_64.so",)"
    R"("browser_download_url":"https://github.com/cfillion/reapack/releases/download/v1.2.5/reaper_reapack-x86_64.so"}]})";

// The order and content are chosen to be changed by the merge: other.ext comes first but must end
// behind the essential extensions, the script must drop out, "reapack" must give way to the
// release, and the second reaper_imgui.ext is a repeat.
const std::string kReaTeam = index_xml(
    "ReaTeam Extensions", {{"Extensions", "other.ext", "extension"},
                           {"Extensions", "reaper_imgui.ext", "extension"},
                           {"Scripts", "not-an-extension.lua", "script"},
                           {"Extensions", "reaper-oss_SWS.ext", "extension"},
                           {"Extensions", "reapack", "extension"},
                           {"Extensions", "js_ReaScriptAPI.ext", "extension"},
                           {"Extensions", "reaper_imgui.ext", "extension"}});

// The maker's own index may repeat an id that is already listed.
const std::string kMaker = index_xml("Pellwick ReaScripts", {{"Tools", "Meter.jsfx", "effect"},
                                                             {"Tools", "Meter helper.lua", "script"},
                                                             {"Ext", "reaper_imgui.ext", "extension"}});

// As an extra this index gives two of its three packages, without "not recommended.lua"; listed as
// a repository it gives all three.
const std::string kReaTeamScripts = index_xml(
    "ReaTeam Scripts", {{"Various", "pandabot_ChordGun.lua", "script"},
                        {"Various", "not recommended.lua", "script"},
                        {"Items Editing", "cool_MK Slicer.lua", "script"}});

// A repository as the user's list would hold it. The id comes from the address, so a test can find
// the matching source with repo_id(url). Only rows of the user's own are removable.
RepoRow repo_row(std::string name, std::string url, bool enabled = true,
                 RepoOrigin origin = RepoOrigin::user) {
  return RepoRow{.id = repo_id(url),
                 .name = std::move(name),
                 .url = std::move(url),
                 .host = url_host(url),
                 .enabled = enabled,
                 .origin = origin,
                 .removable = origin == RepoOrigin::user};
}

// Keeps the catalog's order and its repeats, since both are what the tests check.
Ids ids_of(const Catalog& catalog) {
  Ids ids;
  for (const CatalogEntry& entry : catalog.entries) ids.push_back(entry.id);
  return ids;
}

class Refresh : public ::testing::Test {
 protected:
  // Serves the five built-in sources but not the extras. An address that is not served answers
  // with HTTP status 404.
  void serve_builtins() {
    http_.serve(url_of("reaper"), kReaperPage);
    http_.serve(url_of("reaper-hashes"), kHashesPage);
    http_.serve(url_of("reapack"), kRelease);
    http_.serve(url_of("reateam"), kReaTeam);
    http_.serve(url_of("pellwick"), kMaker);
  }
  // A refresh that must succeed. If it fails, the test is marked and goes on with an empty
  // catalog, so the callers need no check before they look inside.
  Catalog refresh(const std::vector<RepoRow>& rows, bool offline = false) {
    auto catalog = refresh_catalog(http_, kPlatform, cache_.path(), false, offline, rows);
    EXPECT_TRUE(catalog) << catalog.error().message();
    return catalog ? std::move(*catalog) : Catalog{};
  }
  std::multiset<std::string> fetched() const {
    const auto urls = http_.urls();
    return {urls.begin(), urls.end()};
  }

  // One directory for a whole test: a second refresh() in the same test finds what the first one
  // stored.
  test::TempDir cache_;
  test::FakeHttp http_;
};

// ReaPack's own repository offers ReaPack as "ReaPack.ext": it is the one
// ReaPack entry, never a second, third-party one.
TEST_F(Refresh, ReapacksOwnPackageIsTheReapackEntry) {
  // The helper's name begins like ReaPack's own, to show that only the exact package name is taken
  // for ReaPack.
  const std::string reapack_index =
      index_xml("ReaPack", {{"Extensions", "ReaPack.ext", "extension"},
                            {"Extensions", "ReaPack.ext.helper", "extension"}});
  // The same index under another address must not pass as ReaPack's own: its ReaPack.ext stays an
  // ordinary third-party entry.
  const std::string other_url = "https://example.test/reapack-copy/index.xml";
  http_.serve(std::string(kReapackIndexUrl), reapack_index);
  http_.serve(other_url, reapack_index);
  const std::vector<RepoRow> rows = {repo_row("ReaPack", std::string(kReapackIndexUrl)),
                                     repo_row("Copy", other_url)};
  // Picks the entries that have to do with ReaPack and marks the third-party ones. The search
  // minds case, so the lower-case id needs its own comparison.
  const auto reapack_rows = [](const Catalog& catalog) {
    Ids ids;
    for (const CatalogEntry& entry : catalog.entries) {
      if (entry.id.find("ReaPack") != std::string::npos || entry.id == "ext:reapack") {
        ids.push_back(entry.id + (is_third_party_entry(entry) ? " (third party)" : ""));
      }
    }
    return ids;
  };
  // Without the release ReaPack's index stands for it.
  EXPECT_EQ(reapack_rows(refresh(rows, false)),
            (Ids{"ext:reapack", "ext:ReaPack.ext.helper (third party)",
                 "ext:ReaPack.ext (third party)"}));
  // With the release the index's package is the same entry and drops out.
  serve_builtins();
  const Catalog catalog = refresh(rows, false);
  // The ids equal those without the release. The copy's helper is missing both times, because the
  // first row already lists that id.
  EXPECT_EQ(reapack_rows(catalog),
            (Ids{"ext:reapack", "ext:ReaPack.ext.helper (third party)",
                 "ext:ReaPack.ext (third party)"}));
  // As the ids do not tell the two refreshes apart, the origin shows that the entry now comes from
  // the release.
  EXPECT_TRUE(std::holds_alternative<GithubReleaseOrigin>(catalog.find("ext:reapack")->origin));
}

// Follows every kind of source into one catalog: REAPER, the ReaPack release, ReaTeam's extensions
// with the essential ones first, the maker's index whole, then the user's repository, and last the
// recommended scripts of the extras.
TEST_F(Refresh, MergesTheSourcesInTheirFixedOrder) {
  serve_builtins();
  const std::string user_url = "https://example.test/user/index.xml";
  // The index calls itself "Theirs" but the row says "Mine", and the package id below uses the
  // row's name. Its other.ext is already listed by ReaTeam and drops out.
  http_.serve(user_url, index_xml("Theirs", {{"Extensions", "other.ext", "extension"},
                                             {"FX", "Gain.jsfx", "effect", "Uses ReaImGui"}}));
  // Only the first extra is served. The second one fails without leaving any trace in the catalog.
  http_.serve(std::string(EXTRA_SCRIPT_REPOSITORIES[0].url), kReaTeamScripts);

  const Catalog catalog = refresh({repo_row("Mine", user_url)});
  EXPECT_EQ(ids_of(catalog),
            (Ids{"reaper", "ext:reapack", "ext:reaper-oss_SWS.ext", "ext:reaper_imgui.ext",
                 "ext:js_ReaScriptAPI.ext", "ext:other.ext",
                 "pkg:Pellwick ReaScripts/Tools/Meter.jsfx",
                 "pkg:Pellwick ReaScripts/Tools/Meter helper.lua", "ext:reaper_imgui.ext",
                 "pkg:Mine/FX/Gain.jsfx", "pkg:ReaTeam Scripts/Various/pandabot_ChordGun.lua",
                 "pkg:ReaTeam Scripts/Items Editing/cool_MK Slicer.lua"}));

  // ReaPack comes from its release, not from the ReaTeam index.
  EXPECT_EQ(catalog.entries[1].origin, EntryOrigin(GithubReleaseOrigin{"cfillion/reapack"}));
  // Position 3 is reaper_imgui.ext from ReaTeam and position 5 is other.ext, which is listed but
  // not essential.
  EXPECT_TRUE(catalog.entries[3].essential);
  EXPECT_FALSE(catalog.entries[5].essential);
  // Position 8 is the maker's own reaper_imgui.ext, kept although position 3 has the same id.
  EXPECT_TRUE(catalog.entries[8].pellwick);
  // A lookup gives the first entry with the id, not the maker's repeat.
  ASSERT_NE(catalog.find("ext:reaper_imgui.ext"), nullptr);
  // Compares addresses, because both entries carry the same id and could not be told apart by it.
  EXPECT_EQ(catalog.find("ext:reaper_imgui.ext"), &catalog.entries[3]);
  EXPECT_EQ(catalog.find("ext:nothing"), nullptr);
  // Entries are completed for display as they are listed.
  EXPECT_EQ(catalog.find("pkg:Mine/FX/Gain.jsfx")->requires_, (Ids{"ext:reaper_imgui.ext"}));

  // The first sum listed for REAPER's file wins.
  const CatalogEntry& reaper = catalog.entries[0];
  ASSERT_EQ(reaper.releases.size(), 1u);
  EXPECT_EQ(reaper.releases[0].files.at(0).sha256, S(kSumA));
  // The two lines for the same file leave one published sum.
  EXPECT_EQ(catalog.reaper_hashes.size(), 1u);

  EXPECT_EQ(catalog.maker_index_name, "Pellwick ReaScripts");
  EXPECT_FALSE(catalog.groups.empty());
  EXPECT_EQ(catalog.platform, kPlatform);
  // Five built-in sources and the user's repository; the extra that was read is not reported as a
  // source.
  ASSERT_EQ(catalog.sources.size(), 6u);
  for (const SourceInfo& info : catalog.sources) {
    EXPECT_TRUE(info.ok) << info.id;
    EXPECT_FALSE(info.fromCache) << info.id;
  }
  EXPECT_EQ(catalog.sources[5].id, repo_id(user_url));
  EXPECT_EQ(catalog.sources[5].name, "Mine");
}

// An offline refresh without cached copies is no failure: it gives a catalog with nothing but
// sources, each with its reason.
TEST_F(Refresh, OfflineWithAnEmptyCacheGivesOnlySourceStates) {
  const std::vector<RepoRow> rows = {repo_row("A", "https://example.test/a.xml"),
                                     repo_row("B", "https://example.test/b.xml", false)};
  const Catalog catalog = refresh(rows, true);
  EXPECT_TRUE(catalog.entries.empty());
  EXPECT_TRUE(catalog.groups.empty());
  EXPECT_TRUE(catalog.reaper_hashes.empty());
  EXPECT_EQ(catalog.maker_index_name, "");
  Ids ids;
  for (const SourceInfo& info : catalog.sources) {
    ids.push_back(info.id);
    EXPECT_EQ(info.error, S("no cached copy"));
    EXPECT_FALSE(info.ok);
  }
  // The disabled row B is missing altogether, rather than listed with an error. The order is that
  // of the built-in list, then the rows.
  EXPECT_EQ(ids, (Ids{"reaper", "reaper-hashes", "reapack", "reateam", "pellwick", rows[0].id}));
  // Offline means that no request is even tried.
  EXPECT_TRUE(http_.requests().empty());
}

// Checks which addresses are asked for, not what they give: nothing is served here, so each fetch
// ends in a 404.
TEST_F(Refresh, WhichRepositoriesAndExtrasAreFetched) {
  const std::string extra0(EXTRA_SCRIPT_REPOSITORIES[0].url);
  const std::string extra1(EXTRA_SCRIPT_REPOSITORIES[1].url);
  const std::string user = "https://example.test/u.xml";
  struct Case {
    const char* what;
    std::vector<RepoRow> rows;
    // A multiset, so that an address fetched twice fails the comparison too.
    std::multiset<std::string> fetched_beyond_builtins;
    Ids source_ids_beyond_builtins;
  };
  // A row that stands for a built-in source is not fetched a second time, even under another
  // address of the same index. ReaTeam Scripts as a row decides about the first extra: switched
  // on, the row is read in its place; switched off, neither is read.
  const Case cases[] = {
      {"no rows", {}, {extra0, extra1}, {}},
      {"disabled and built-in rows",
       {repo_row("off", user, false), repo_row("ReaTeam Extensions", url_of("reateam"), true, RepoOrigin::builtin)},
       {extra0, extra1},
       {}},
      {"the ReaTeam Extensions index under GitHub's other address",
       {repo_row("RTE", "https://github.com/ReaTeam/Extensions/raw/master/index.xml")},
       {extra0, extra1},
       {}},
      {"ReaTeam Scripts listed and on: read whole, as a repository",
       {repo_row("RS", "https://raw.githubusercontent.com/ReaTeam/ReaScripts/master/index.xml",
                 true, RepoOrigin::reapack)},
       {"https://raw.githubusercontent.com/ReaTeam/ReaScripts/master/index.xml", extra1},
       {repo_id("https://raw.githubusercontent.com/ReaTeam/ReaScripts/master/index.xml")}},
      {"ReaTeam Scripts listed and off: not at all", {repo_row("RS", extra0, false)}, {extra1}, {}},
  };
  const std::multiset<std::string> builtins = {url_of("reaper"), url_of("reaper-hashes"), url_of("reapack"),
                                               url_of("reateam"), url_of("pellwick")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A client of its own for each case, so that the requests of earlier cases are not counted.
    test::FakeHttp http;
    auto catalog = refresh_catalog(http, kPlatform, cache_.path(), true, false, c.rows);
    // Holds although every fetch fails: sources that cannot be read do not make the build fail.
    ASSERT_TRUE(catalog);
    std::multiset<std::string> expected = builtins;
    expected.insert(c.fetched_beyond_builtins.begin(), c.fetched_beyond_builtins.end());
    const auto urls = http.urls();
    EXPECT_EQ(std::multiset<std::string>(urls.begin(), urls.end()), expected);
    Ids ids;
    // The built-in sources come first, so the repositories start at this position.
    for (std::size_t i = BUILTIN_SOURCES.size(); i < catalog->sources.size(); ++i) {
      ids.push_back(catalog->sources[i].id);
    }
    EXPECT_EQ(ids, c.source_ids_beyond_builtins);
  }
}

// A listed repository is not cut down to the recommended packages, and its name in the list
// replaces the one in the index: "Team scripts" instead of "ReaTeam Scripts".
TEST_F(Refresh, ListedReaTeamScriptsGivesEveryPackageUnderTheListedName) {
  serve_builtins();
  const std::string url = "https://raw.githubusercontent.com/ReaTeam/ReaScripts/master/index.xml";
  http_.serve(url, kReaTeamScripts);
  const Catalog catalog = refresh({repo_row("Team scripts", url)});
  const Ids all = ids_of(catalog);
  // The repository comes after the built-in sources, and the remaining extra is not served, so its
  // three packages are the last entries.
  const Ids tail(all.end() - 3, all.end());
  EXPECT_EQ(tail, (Ids{"pkg:Team scripts/Various/pandabot_ChordGun.lua",
                       "pkg:Team scripts/Various/not recommended.lua",
                       "pkg:Team scripts/Items Editing/cool_MK Slicer.lua"}));
  EXPECT_EQ(catalog.entries.back().origin, EntryOrigin(ReapackIndexOrigin{url, "Team scripts"}));
}

// ReaTeam's index also lists a "reapack" package, which otherwise gives way to the release. If the
// release cannot be read, that package takes the entry and its place in second position.
TEST_F(Refresh, ReaTeamsReaPackStandsInWhenTheReleaseIsMissing) {
  serve_builtins();
  http_.serve(url_of("reapack"), "");  // not a release: a parse failure
  const Catalog catalog = refresh({});
  const Ids ids = ids_of(catalog);
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids[1], "ext:reapack");
  EXPECT_TRUE(std::holds_alternative<ReapackIndexOrigin>(catalog.entries[1].origin));
  EXPECT_EQ(std::ranges::count(ids, "ext:reapack"), 1);
  // Position 2 is "reapack" in the built-in order. Its source still reports the failure although
  // an entry exists.
  const SourceInfo& reapack = catalog.sources[2];
  EXPECT_FALSE(reapack.ok);
  ASSERT_TRUE(reapack.error);
  EXPECT_TRUE(reapack.error->starts_with("parse github release: ")) << *reapack.error;
}

// All these fetches succeed and only the reading fails, so each error must name the parse and stay
// with its own source.
TEST_F(Refresh, UnreadableBodiesMarkTheirSourcesAndLeaveTheRestStanding) {
  serve_builtins();
  http_.serve(url_of("reaper"), "<p>maintenance</p>");
  http_.serve(url_of("reaper-hashes"), "<p>maintenance</p>");
  const std::string broken = "https://example.test/broken.xml";
  http_.serve(broken, "<index");
  // A broken extra as well, to show that it leaves no source entry behind.
  http_.serve(std::string(EXTRA_SCRIPT_REPOSITORIES[0].url), "<index");

  const Catalog catalog = refresh({repo_row("Broken", broken)});
  EXPECT_EQ(catalog.find("reaper"), nullptr);
  EXPECT_NE(catalog.find("ext:reapack"), nullptr);
  EXPECT_TRUE(catalog.reaper_hashes.empty());

  std::map<std::string, SourceInfo> by_id;
  // Keyed by id so that the checks do not depend on the position of a source.
  for (const SourceInfo& info : catalog.sources) by_id[info.id] = info;
  EXPECT_FALSE(by_id["reaper"].ok);
  EXPECT_TRUE(by_id["reaper"].error && by_id["reaper"].error->starts_with("parse ")) << *by_id["reaper"].error;
  EXPECT_TRUE(by_id["reaper-hashes"].ok);  // a page without sums is no failure
  EXPECT_FALSE(by_id[repo_id(broken)].ok);
  EXPECT_TRUE(by_id[repo_id(broken)].error->starts_with("parse reapack index")) << *by_id[repo_id(broken)].error;
  EXPECT_EQ(catalog.sources.size(), 6u);  // the extras never show up, broken or not
}

// When a fetch fails and the cached copy cannot be read either, the source keeps the first error,
// the 404, instead of the parse error that follows from it.
TEST_F(Refresh, StaleCopyThatDoesNotParseKeepsTheFetchError) {
  const std::string url = "https://example.test/r.xml";
  const RepoRow row = repo_row("R", url);
  // The spec needs the row's id and address, so that the files written here are the ones the
  // refresh looks up for that row.
  const SourceSpec spec{row.id, row.name, row.url, "xml"};
  test::write_file(source_data_path(cache_.path(), spec), "<index");
  // An old fetch time makes the copy stale, so the refresh asks the network first and only then
  // falls back to it.
  test::write_file(source_meta_path(cache_.path(), spec),
                   R"({"fetched_at":"2020-01-01T00:00:00Z","url":"x"})");
  const Catalog catalog = refresh({row});
  // The only row comes after the built-in sources, so it is the last one.
  const SourceInfo& info = catalog.sources.back();
  EXPECT_TRUE(info.fromCache);
  EXPECT_FALSE(info.ok);
  EXPECT_EQ(info.error, S("network: https://example.test/r.xml: HTTP status 404"));
  // The time is that of the copy in use, not of the failed attempt.
  EXPECT_EQ(info.fetchedAt, S("2020-01-01T00:00:00Z"));
}

// The first source to list an id keeps it: ReaTeam comes before every repository, and row A before
// row B. Only the maker's index may repeat an id, which is why reaper_imgui.ext counts two.
TEST_F(Refresh, ARepositoryPackageAlreadyListedIsDroppedButTheMakersIsNot) {
  serve_builtins();
  const std::string a = "https://example.test/a.xml";
  const std::string b = "https://example.test/b.xml";
  http_.serve(a, index_xml("A", {{"Extensions", "reaper-oss_SWS.ext", "extension"},
                                 {"Extensions", "shared.ext", "extension"}}));
  http_.serve(b, index_xml("B", {{"Extensions", "shared.ext", "extension"}}));
  const Catalog catalog = refresh({repo_row("A", a), repo_row("B", b)});
  const Ids ids = ids_of(catalog);
  EXPECT_EQ(std::ranges::count(ids, "ext:reaper-oss_SWS.ext"), 1);
  EXPECT_EQ(std::ranges::count(ids, "ext:shared.ext"), 1);
  // The origin shows which of the two offers was kept; the count alone would not.
  EXPECT_EQ(std::get<ReapackIndexOrigin>(catalog.find("ext:shared.ext")->origin).name, "A");
  EXPECT_EQ(std::get<ReapackIndexOrigin>(catalog.find("ext:reaper-oss_SWS.ext")->origin).name,
            "ReaTeam Extensions");
  EXPECT_EQ(std::ranges::count(ids, "ext:reaper_imgui.ext"), 2);
}

// Each wave runs on at most six workers, starts only when the one before
// it has ended, and keeps its results in list order however the fetches finish.
TEST_F(Refresh, WavesRunOneAfterAnotherOnSixWorkersAtMost) {
  // The delay makes the fetches of a wave overlap, so that the peak says something about the
  // number of workers.
  test::FakeHttp http(30ms);
  std::vector<RepoRow> rows;
  // More rows than workers, so the limit is what holds the peak down. Their indexes are empty
  // because only the requests and the order of the sources matter.
  for (int i = 0; i < 14; ++i) {
    rows.push_back(repo_row(fmt::format("R{}", i), fmt::format("https://example.test/{}.xml", i)));
    http.serve(rows.back().url, index_xml(rows.back().name, {}));
  }
  // The first row takes longer than the others, so results stored in the order they finish would
  // put it too late in the list.
  http.slow(rows[0].url, 150ms);
  std::set<std::string> row_urls;
  for (const RepoRow& row : rows) row_urls.insert(row.url);
  http.gather(row_urls, kFetchWorkers);
  auto catalog = refresh_catalog(http, kPlatform, cache_.path(), false, false, rows);
  ASSERT_TRUE(catalog);
  // Equality checks both sides: never more workers than allowed, and the full number really used.
  EXPECT_EQ(http.peak(), kFetchWorkers);
  // No fetch may still be running once the refresh has returned.
  EXPECT_EQ(http.in_flight(), 0u);

  std::set<std::string> builtin_urls;
  for (const SourceSpec& spec : BUILTIN_SOURCES) builtin_urls.insert(std::string(spec.url));
  // Built-in sources are wave 0 and the rows wave 1; whatever else was asked for can only be an
  // extra, wave 2.
  auto wave_of = [&](const std::string& url) { return builtin_urls.contains(url) ? 0 : row_urls.contains(url) ? 1 : 2; };
  const auto requests = http.requests();
  // Five built-in sources, fourteen rows and two extras, each fetched once.
  ASSERT_EQ(requests.size(), 5u + 14u + 2u);
  // Compares every pair of requests from different waves: the earlier wave's fetch must have ended
  // before the later one's began.
  for (const auto& earlier : requests) {
    for (const auto& later : requests) {
      if (wave_of(earlier.url) < wave_of(later.url)) {
        EXPECT_LE(earlier.end, later.start) << earlier.url << " overlaps " << later.url;
      }
    }
  }
  Ids ids, expected;
  // Skips the five built-in sources. What remains must match the rows in order, with the slow
  // first row still in front.
  for (std::size_t i = 5; i < catalog->sources.size(); ++i) ids.push_back(catalog->sources[i].id);
  for (const RepoRow& row : rows) expected.push_back(row.id);
  EXPECT_EQ(ids, expected);
}

// A client that breaks its contract by throwing.
class ThrowingHttp final : public HttpClient {
 public:
  explicit ThrowingHttp(std::string bad) : bad_(std::move(bad)) {}
  Result<std::string> http_get(std::string_view url, std::uint64_t limit) override {
    // Throws before the inner client is asked, so the bad address does not appear among its
    // requests.
    if (url == bad_) throw std::runtime_error("boom");
    return inner_.http_get(url, limit);
  }
  Result<std::string> download_with_watchdog(std::string_view url, std::uint64_t limit,
                                             const CancelFlag&) override {
    // Goes through http_get, so the bad address throws whichever method is used.
    return http_get(url, limit);
  }
  // Public, because the test reads the requests and the fetches still in flight from it.
  test::FakeHttp inner_{5ms};

 private:
  std::string bad_;
};

// An exception is not treated like a failed fetch: it ends the whole build with an error instead
// of marking one source.
TEST_F(Refresh, AFailedWorkerEndsTheBuildWithoutACatalog) {
  std::vector<RepoRow> rows;
  for (int i = 0; i < 10; ++i) rows.push_back(repo_row("R", fmt::format("https://example.test/{}.xml", i)));
  // A row fails, so the trouble comes in the second wave: the built-in sources are done and the
  // extras are still to come.
  ThrowingHttp http(rows[3].url);
  auto catalog = refresh_catalog(http, kPlatform, cache_.path(), false, false, rows);
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().kind(), ErrorKind::Other);
  // The text of the exception is kept in parentheses, so the cause is not lost.
  EXPECT_EQ(catalog.error().message(),
            "the catalog could not be built: a fetch worker failed (boom)");
  // The other workers have ended before the refresh returns, so none of them still uses the
  // client.
  EXPECT_EQ(http.inner_.in_flight(), 0u);
  // The extras' wave never started.
  for (const std::string& url : http.inner_.urls()) {
    EXPECT_NE(url, EXTRA_SCRIPT_REPOSITORIES[0].url);
  }
}

// ---- the real indexes of a REAPER installation ------------------------------

TEST(RefreshRealData, BuildsACatalogFromTheEightCachedIndexes) {
  ORVN_REQUIRE_REALDATA(real);
  test::TempDir cache;
  auto catalog = test::catalog_from_reapack_cache(real / "portable-win64", cache.path(), kPlatform);
  ASSERT_TRUE(catalog) << catalog.error().message();

  // Counts the entries by the address of the index they came from; entries of another origin are
  // not counted.
  std::map<std::string, std::size_t> per_url;
  for (const CatalogEntry& entry : catalog->entries) {
    if (const auto* origin = std::get_if<ReapackIndexOrigin>(&entry.origin)) ++per_url[origin->url];
  }
  std::size_t counted = 0;
  for (const SourceInfo& info : catalog->sources) {
    // An address without entries is added with a count of 0, so a source that failed to load
    // prints a zero.
    const std::size_t n = per_url[info.url];
    counted += n;
    std::cout << fmt::format("{:<20} {:<19} {:>6} entries  {}\n", info.name, info.id, n,
                             info.ok ? "ok" : info.error.value_or(""));
  }
  std::cout << fmt::format("{:<40} {:>6} entries\n", "catalog", catalog->entries.size());
  // Equal only if every entry comes from the index of a listed source, so nothing from an extra or
  // a release has slipped in.
  EXPECT_EQ(counted, catalog->entries.size());

  // ReaTeam Extensions is a built-in source; the seven other remotes are
  // fetched as repositories, ReaTeam Scripts among them, so no extra is.
  ASSERT_EQ(catalog->sources.size(), 5u + 7u);
  // Position 3 is ReaTeam Extensions. The other built-in sources are not checked for success.
  EXPECT_TRUE(catalog->sources[3].ok);
  for (std::size_t i = 5; i < catalog->sources.size(); ++i) {
    EXPECT_TRUE(catalog->sources[i].ok) << catalog->sources[i].name;
    EXPECT_GT(per_url[catalog->sources[i].url], 0u) << catalog->sources[i].name;
  }
  const Ids ids = ids_of(*catalog);
  const std::set<std::string> unique(ids.begin(), ids.end());
  // Unlike the catalogs with the maker's index above, this one has no repeated id.
  EXPECT_EQ(unique.size(), catalog->entries.size());
  // The lookup holds one position per id, so with unique ids it is as long as the catalog.
  EXPECT_EQ(catalog->first_by_id.size(), catalog->entries.size());
}


// Every field the refresh fills, each text with its length before it so that
// no two different catalogs give the same bytes; the fetch times are left out.
class CatalogDigest {
 public:
  // Use a new object for each catalog, since finishing the hash ends its stream. The order of the
  // calls is part of the digest: moving, adding or dropping a field here changes the result even
  // for an equal catalog, and the expected digests must then be taken again.
  std::string of(const Catalog& catalog) {
    // The parameter hides the method of the same name, hence this->.
    list(catalog.entries, [&](const CatalogEntry& entry) { this->entry(entry); });
    list(catalog.groups, [&](const PackageGroup& group) {
      text(group.name);
      text(group.title);
      text(group.category);
      texts(group.members);
    });
    text(catalog.maker_index_name);
    list(catalog.reaper_hashes, [&](const PublishedHash& hash) {
      text(hash.file);
      text(hash.sha256);
    });
    list(catalog.sources, [&](const SourceInfo& info) {
      text(info.id);
      text(info.name);
      text(info.url);
      number(info.ok);
      optional(info.error);
      number(info.fromCache);
    });
    number(static_cast<std::uint64_t>(catalog.platform));
    // A sorted copy, so that the digest does not depend on the order in which the lookup table is
    // walked. The views point into the catalog, which outlives them.
    std::map<std::string_view, std::size_t> first(catalog.first_by_id.begin(),
                                                  catalog.first_by_id.end());
    for (const auto& [id, position] : first) {
      text(id);
      number(position);
    }
    list(catalog.newest, [&](const std::array<std::uint32_t, 2>& newest) {
      number(newest[0]);
      number(newest[1]);
    });
    return sha_.finish_hex();
  }

 private:
  // The order of the files, releases and sections counts as well, so a mere reordering shows up in
  // the digest.
  void entry(const CatalogEntry& entry) {
    text(entry.id);
    text(entry.name);
    list(entry.releases, [&](const Release& release) {
      version(release.version);
      list(release.files, [&](const ReleaseFile& file) {
        text(file.url);
        text(file.target);
        texts(file.sections);
        optional(file.sha256);
      });
      optional(release.time);
      optional(release.author);
      optional(release.changelog);
      number(release.prerelease);
    });
    texts(entry.requires_);
    optional(entry.description);
    optional(entry.category);
    optional(entry.homepage);
    // The kind of origin goes in first, so that two kinds with the same text differ and a kind
    // without any text still leaves a mark.
    number(entry.origin.index());
    if (const auto* index = std::get_if<ReapackIndexOrigin>(&entry.origin)) {
      text(index->url);
      text(index->name);
    } else if (const auto* github = std::get_if<GithubReleaseOrigin>(&entry.origin)) {
      text(github->repository);
    }
    number(entry.reapack_type);
    number(entry.essential);
    number(entry.pellwick);
    number(static_cast<std::uint64_t>(entry.kind));
  }
  void version(const Version& version) {
    text(version.text);
    list(version.parts, [&](const VersionPart& part) {
      // Keeps a number and a text with the same digits apart.
      number(part.index());
      if (const auto* value = std::get_if<std::uint64_t>(&part)) number(*value);
      else text(std::get<std::string>(part));
    });
    list(version.numbers, [&](std::uint64_t value) { number(value); });
  }
  // The count in front marks where one list ends and the next begins: ["a"] followed by an empty
  // list gives "1;1;a0;", the other way round it gives "0;1;1;a".
  template <typename T, typename F>
  void list(const std::vector<T>& items, F each) {
    number(items.size());
    for (const T& item : items) each(item);
  }
  void texts(const std::vector<std::string>& items) {
    list(items, [&](const std::string& item) { text(item); });
  }
  // With the length in front, "ab" and "c" give "2;ab1;c" while "a" and "bc" give "1;a2;bc";
  // without it both would be "abc".
  void text(std::string_view bytes) {
    number(bytes.size());
    sha_.update(bytes);
  }
  // A missing value gives "0;" and an empty text "1;0;", so the two are not confused.
  void optional(const std::optional<std::string>& value) {
    number(value.has_value());
    if (value) text(*value);
  }
  // The semicolon ends the number: 1 and 23 give "1;23;", 12 and 3 give "12;3;".
  void number(std::uint64_t value) { sha_.update(fmt::format("{};", value)); }

  Sha256Stream sha_;
};

// The whole catalog of the real indexes, for two platforms, byte for byte as
// it was when the digests were taken: a faster reader or conversion must
// not change a single field. The browser's index over it has digest tests of
// its own, over the pages it answers.
TEST(RefreshRealData, TheCatalogOfTheEightCachedIndexesKeepsEveryByte) {
  // A mismatch tells that some field changed but not which one; the printed counts of the test
  // before may help to narrow it down.
  ORVN_REQUIRE_REALDATA(real);
  const std::pair<Platform, std::string_view> cases[] = {
      {Platform::LinuxX86_64, "3613f95b4b3a611be485aa4aa6783d752380afad95f92e67bbd5dee919588123"},
      {Platform::Win64, "6d283e0f860ae5fc9c12232ec8eb9286a1d50794cdd31e6b9c994e61bacc067b"},
  };
  for (const auto& [platform, digest] : cases) {
    // A cache directory of its own for each platform, so that the second catalog does not build on
    // files left by the first.
    test::TempDir cache;
    auto catalog = test::catalog_from_reapack_cache(real / "portable-win64", cache.path(), platform);
    ASSERT_TRUE(catalog) << catalog.error().message();
    // The platform's key in the message tells which of the two catalogs differs.
    EXPECT_EQ(CatalogDigest().of(*catalog), digest) << platform_key(platform);
  }
}

}  // namespace
}  // namespace orvn
