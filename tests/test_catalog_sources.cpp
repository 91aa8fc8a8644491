// One catalog source through the on-disk cache: freshness, offline mode,
// fallbacks, the two cache files and how they are replaced, and the time text.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <fmt/format.h>

#include "catalog/sources.hpp"
#include "manager/durable_write.hpp"
#include "net/hosts.hpp"
#include "support/fake_http.hpp"
#include "support/testutil.hpp"

namespace orvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using S = std::optional<std::string>;
using test::read_file;
using test::write_file;
using Clock = std::chrono::system_clock;

// The tests also hand this address to the fake HTTP client as the key for a body. A test that
// serves nothing under it gets the fake's 404 answer, which is how a failed fetch is made.
constexpr std::string_view kUrl = "https://example.test/index.xml";
// The id becomes the stem of both cache files and the last member the extension of the data file,
// giving repo-0123456789ab.xml beside repo-0123456789ab.meta.json.
const SourceSpec kSpec{"repo-0123456789ab", "Example", kUrl, "xml"};

// A negative `ago` gives a moment in the future. The text comes from the same formatter the cache
// uses, so a stored time can be compared with a reported one character for character.
std::string time_text(std::chrono::seconds ago) { return format_cache_time(cache_time_now() - ago); }

// Lists whatever the folder holds, so comparing it with an exact set also reveals a temporary file
// that was left behind.
std::set<std::string> file_names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.insert(item.path().filename());
  return names;
}

// Each test starts with an empty cache folder and a fake client that has seen no request. A copy
// exists only after cache() or a successful fetch has written it, so the request counts below
// start from zero.
class FetchSource : public ::testing::Test {
 protected:
  fs::path data() const { return source_data_path(cache_.path(), kSpec); }
  fs::path meta() const { return source_meta_path(cache_.path(), kSpec); }

  // Plants a copy straight on disk, without a fetch. The time is written as given, so a test may
  // store one that doesn't parse. Passing no time skips the meta file but doesn't remove one that
  // is already there.
  void cache(std::string_view body, std::optional<std::string> fetched_at) {
    write_file(data(), body);
    if (fetched_at) write_file(meta(), fmt::format(R"({{"fetched_at":"{}","url":"{}"}})", *fetched_at, kUrl));
  }
  FetchResult fetch(bool force = false, bool offline = false) {
    return fetch_source(http_, kSpec, cache_.path(), force, offline);
  }

  test::TempDir cache_;
  test::FakeHttp http_;
};

TEST_F(FetchSource, FetchedBodyIsStoredWithACompactMetaFile) {
  http_.serve(std::string(kUrl), "<index/>");
  // The stamp has whole seconds, so the lower bound must have them too. A fetch that begins at
  // 10.2 s and is stamped at 10.7 s stores 10, which an unrounded bound of 10.2 would reject.
  const auto before = std::chrono::floor<std::chrono::seconds>(Clock::now());
  const FetchResult result = fetch();
  const auto after = Clock::now();

  EXPECT_EQ(result.body, S("<index/>"));
  EXPECT_EQ(http_.last_limit(), 536870912u);
  const SourceInfo& info = result.info;
  EXPECT_EQ(info.id, kSpec.id);
  EXPECT_EQ(info.name, "Example");
  EXPECT_EQ(info.url, kUrl);
  EXPECT_TRUE(info.ok);
  EXPECT_FALSE(info.fromCache);
  EXPECT_EQ(info.error, std::nullopt);
  // Stops the test here when no time was reported, because the next line dereferences the
  // optional.
  ASSERT_TRUE(info.fetchedAt);
  const auto stamped = parse_cache_time(*info.fetchedAt);
  ASSERT_TRUE(stamped);
  EXPECT_GE(*stamped, before);
  EXPECT_LE(*stamped, after);

  EXPECT_EQ(data().filename(), "repo-0123456789ab.xml");
  EXPECT_EQ(read_file(data()), "<index/>");
  // Fixes the exact bytes: no blanks, no final line feed, `fetched_at` before `url`, and the same
  // time text the caller was given.
  EXPECT_EQ(read_file(meta()),
            fmt::format(R"({{"fetched_at":"{}","url":"https://example.test/index.xml"}})", *info.fetchedAt));
  EXPECT_EQ(file_names(data().parent_path()),
            (std::set<std::string>{"repo-0123456789ab.xml", "repo-0123456789ab.meta.json"}));
}

TEST_F(FetchSource, FreshnessDecidesBetweenCacheAndNetwork) {
  struct Case {
    const char* what;
    std::chrono::seconds age;
    bool force;
    bool fetched;
  };
  // The limit is 21600 seconds. The two cases near it keep ten seconds' distance, so the moment
  // that passes between writing the copy and fetching doesn't turn 21590 into a stale age. A time
  // in the future counts as fresh, and `force` overrides freshness.
  const Case cases[] = {
      {"an hour old", 1h, false, false},
      {"just within six hours", 21590s, false, false},
      {"past six hours", 21610s, false, true},
      {"from the future", -5h, false, false},
      {"fresh but forced", 1h, true, true},
  };
  // Every case gets its own folder and client instead of the fixture's. Otherwise a copy stored by
  // one case would be fresh for the next, and the requests would add up.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir folder;
    test::FakeHttp http;
    http.serve(std::string(kUrl), "new");
    const std::string stored = time_text(c.age);
    write_file(source_data_path(folder.path(), kSpec), "old");
    write_file(source_meta_path(folder.path(), kSpec),
               fmt::format(R"({{"fetched_at":"{}","url":"{}"}})", stored, kUrl));

    const FetchResult result = fetch_source(http, kSpec, folder.path(), c.force, false);
    // The count shows which way was taken: one request when the copy is stale or the fetch is
    // forced, none when the copy is used.
    EXPECT_EQ(http.requests().size(), c.fetched ? 1u : 0u);
    EXPECT_EQ(result.body, S(c.fetched ? "new" : "old"));
    EXPECT_TRUE(result.info.ok);
    EXPECT_EQ(result.info.fromCache, !c.fetched);
    // A fetched result carries a new time that the table can't predict, so only a cached result is
    // compared with the stored text.
    if (!c.fetched) {
      EXPECT_EQ(result.info.fetchedAt, S(stored));
    }
  }
}

TEST_F(FetchSource, OfflineServesAnyCopyAndNeverTouchesTheNetwork) {
  // A week is far past the six-hour limit, and the second pass also forces. Online, either would
  // cause a request; offline, neither may, and the old copy still counts as ok with no error.
  cache("week old", time_text(24h * 7));
  for (bool force : {false, true}) {
    const FetchResult result = fetch(force, true);
    EXPECT_EQ(result.body, S("week old"));
    EXPECT_TRUE(result.info.ok);
    EXPECT_TRUE(result.info.fromCache);
    EXPECT_EQ(result.info.error, std::nullopt);
  }
  EXPECT_TRUE(http_.requests().empty());
}

TEST_F(FetchSource, OfflineWithoutMetaFileServesTheDataWithoutATime) {
  cache("", std::nullopt);  // a cached copy of zero bytes is still a copy
  const FetchResult result = fetch(false, true);
  // An empty string in the optional means a copy of zero bytes, while an empty optional means no
  // copy at all. Callers have to test the optional, not the length of the text.
  EXPECT_EQ(result.body, S(""));
  EXPECT_TRUE(result.info.ok);
  EXPECT_TRUE(result.info.fromCache);
  EXPECT_EQ(result.info.fetchedAt, std::nullopt);
}

TEST_F(FetchSource, OfflineWithoutCopyReportsItAndWritesNothing) {
  const FetchResult result = fetch(false, true);
  EXPECT_EQ(result.body, std::nullopt);
  // The members run id, name, url, fetchedAt, ok, error, fromCache. The spec's own values are
  // filled in even when there is nothing to serve.
  EXPECT_EQ(result.info, (SourceInfo{std::string(kSpec.id), "Example", std::string(kUrl),
                                     std::nullopt, false, "no cached copy", false}));
  // Looking for a copy must not create the cache folder as a side effect.
  EXPECT_FALSE(fs::exists(cache_.path() / "sources"));
  EXPECT_TRUE(http_.requests().empty());
}

// No body is served here, so the request fails. The result then has `ok` false together with
// `fromCache` true: the refresh failed, yet there is a body to use.
TEST_F(FetchSource, FailedFetchFallsBackToACopyOfAnyAgeAndKeepsItsFiles) {
  const std::string stored = time_text(24h * 7);
  cache("week old", stored);
  const std::string meta_before = read_file(meta());

  const FetchResult result = fetch();
  EXPECT_EQ(result.body, S("week old"));
  EXPECT_FALSE(result.info.ok);
  EXPECT_TRUE(result.info.fromCache);
  EXPECT_EQ(result.info.error, S("network: https://example.test/index.xml: HTTP status 404"));
  EXPECT_EQ(result.info.fetchedAt, S(stored));
  EXPECT_EQ(read_file(data()), "week old");
  // Were the stored time renewed after a failure, the week-old copy would look fresh, and the next
  // six hours of fetches would make no request.
  EXPECT_EQ(read_file(meta()), meta_before);

  // With the copy gone the same failure has nothing to fall back on. The error is still that of
  // the request, not the "no cached copy" of offline mode.
  fs::remove_all(cache_.path() / "sources");
  const FetchResult bare = fetch();
  EXPECT_EQ(bare.body, std::nullopt);
  EXPECT_FALSE(bare.info.fromCache);
  EXPECT_EQ(bare.info.fetchedAt, std::nullopt);
  EXPECT_EQ(bare.info.error, result.info.error);
}

TEST_F(FetchSource, UnreadableMetaSendsAnOnlineFetchToTheNetwork) {
  http_.serve(std::string(kUrl), "new");
  // The first text is no JSON, the second lacks the url and the third has a time that can't be
  // parsed. The second is the telling one: its time lies in the future, which would count as fresh
  // if it were used without the url.
  for (const char* meta_text : {"not json", R"({"fetched_at":"2099-01-01T00:00:00Z"})",
                                R"({"fetched_at":"yesterday","url":"u"})"}) {
    SCOPED_TRACE(meta_text);
    // Both files are planted again in each round, because the fetch of the round before stored a
    // fresh pair that would answer without a request.
    write_file(data(), "old");
    write_file(meta(), meta_text);
    EXPECT_EQ(fetch().body, S("new"));
  }
  EXPECT_EQ(http_.requests().size(), 3u);
}

// A stored time that parses is shown in the form with T and Z. One that doesn't is handed on
// unchanged rather than dropped, so the caller still sees what the file says.
TEST_F(FetchSource, StoredTimesAreShownCanonicalWhenTheyRead) {
  cache("x", "2025-03-07 14:05:09");
  EXPECT_EQ(fetch(false, true).info.fetchedAt, S("2025-03-07T14:05:09Z"));
  cache("x", "last Tuesday");
  EXPECT_EQ(fetch(false, true).info.fetchedAt, S("last Tuesday"));
}

// The data file could not be replaced (a folder stands in its place): the
// meta file must keep vouching for the older copy, not claim a new time.
TEST_F(FetchSource, FailedDataWriteLeavesTheMetaFileAlone) {
  const std::string old_meta = R"({"fetched_at":"2020-01-01T00:00:00Z","url":"u"})";
  // The data path itself becomes a folder, and the folder inside keeps it from being empty, so a
  // file can't be renamed over it.
  fs::create_directories(data() / "blocker");
  write_file(meta(), old_meta);
  http_.serve(std::string(kUrl), "new");

  const FetchResult result = fetch();
  // A cache that can't be written doesn't spoil the fetch: the body already received is returned
  // and the result stays ok.
  EXPECT_EQ(result.body, S("new"));
  EXPECT_TRUE(result.info.ok);
  EXPECT_EQ(read_file(meta()), old_meta);
  // The first name is the blocking folder. A third entry would be the temporary file of the failed
  // write.
  EXPECT_EQ(file_names(data().parent_path()),
            (std::set<std::string>{"repo-0123456789ab.xml", "repo-0123456789ab.meta.json"}));
}

// One client and one folder serve twelve sources at once. Each source's body is its own id, so a
// body stored under the wrong name shows up in the final comparison.
TEST_F(FetchSource, SourcesOnSeveralThreadsShareTheFolder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    ids.push_back(fmt::format("s{}", i));
    http_.serve(fmt::format("https://example.test/{}.xml", i), ids.back());
  }
  // The URL in a spec is a view of a string held elsewhere. Both lists are therefore complete
  // before the first thread starts, since a growing vector would move its strings from under the
  // views.
  std::vector<std::string> urls;
  for (int i = 0; i < 12; ++i) urls.push_back(fmt::format("https://example.test/{}.xml", i));
  // Sized in advance so that each thread assigns to an element of its own. Distinct elements need
  // no lock; appending from the threads would.
  std::vector<FetchResult> results(12);
  {
    // A jthread joins when destroyed, so the end of this block waits for all fetches before the
    // results are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 12; ++i) {
      // The index is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] {
        results[i] = fetch_source(http_, {ids[i], "n", urls[i], "xml"}, cache_.path(), false, false);
      });
    }
  }
  for (int i = 0; i < 12; ++i) {
    EXPECT_TRUE(results[i].info.ok) << i;
    EXPECT_EQ(read_file(cache_.path() / "sources" / (ids[i] + ".xml")), ids[i]);
  }
}

// The age is cut to whole seconds before it is compared: 21600.9 s counts as 21600 and is fresh,
// 21601 s is not. A negative age is fresh.
TEST(CacheFreshness, SixHoursInWholeSeconds) {
  const auto fetched = std::chrono::floor<std::chrono::seconds>(Clock::now());
  EXPECT_TRUE(cache_is_fresh(fetched, fetched + 21600s));
  EXPECT_TRUE(cache_is_fresh(fetched, fetched + 21600s + 900ms));
  EXPECT_FALSE(cache_is_fresh(fetched, fetched + 21601s));
  EXPECT_TRUE(cache_is_fresh(fetched, fetched - 3600s));
}

TEST(CacheTime, ParsesTheTextsItMeetsAndRefusesTheRest) {
  using namespace std::chrono;
  const auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return std::optional<sys_seconds>(sys_days(year(y) / month(mo) / day(d)) + hours(h) +
                                      minutes(mi) + seconds(s));
  };
  const auto t = at(2025, 3, 7, 14, 5, 9);
  // Accepted are blanks around the text, a plus sign, extra leading zeros and a repeated Z.
  // Refused are fractions, a lower-case z, a missing seconds part, values out of range and days
  // the calendar lacks, so 29 February passes for 2024 but not for 2023. Years run from 0 to 9999,
  // and a year too long for an integer gives no value rather than a wrapped one.
  const std::pair<const char*, std::optional<sys_seconds>> cases[] = {
      {"2025-03-07T14:05:09Z", t},
      {"2025-03-07 14:05:09", t},
      {"2025-03-07T14:05:09ZZ", t},
      {"  2025-03-07T14:05:09Z\n", t},
      {"+2025-03-07T014:05:09", t},
      {"2025-03-07T14:05:09-02:00", t},  // the offset only adds parts that are not read
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
      {"0000-01-01T00:00:00Z", at(0, 1, 1, 0, 0, 0)},
      {"9999-12-31T23:59:59Z", at(9999, 12, 31, 23, 59, 59)},
      {"2025-02-30T00:00:00Z", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2025-03-07T14:05:09.5Z", std::nullopt},
      {"2025-03-07T14:05:09z", std::nullopt},
      {"2025-03-07T14:05:09+02:00", std::nullopt},
      {"2025-03-07T14:05", std::nullopt},
      {"2025--03-07T14:05:09", std::nullopt},
      {"10000-01-01T00:00:00Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-03-07T24:00:00Z", std::nullopt},
      {"2025-03-07T14:60:00Z", std::nullopt},
      {"2025-03-07T14:05:60Z", std::nullopt},
      {"2025-03-07T14:05:+", std::nullopt},
      {"99999999999999999999-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_cache_time(text), expected) << text;
}

// A year outside 0 to 9999 gives an empty text, which matches the range the parser accepts.
// Callers must expect the empty result.
TEST(CacheTime, FormatsTheFourDigitYearsOnly) {
  using namespace std::chrono;
  EXPECT_EQ(format_cache_time(sys_days(year(2025) / 3 / 7) + 14h + 5min + 9s), "2025-03-07T14:05:09Z");
  EXPECT_EQ(format_cache_time(sys_days(year(0) / 1 / 1)), "0000-01-01T00:00:00Z");
  EXPECT_EQ(format_cache_time(sys_days(year(10000) / 1 / 1)), "");
  EXPECT_EQ(format_cache_time(sys_days(year(-1) / 12 / 31)), "");
}

TEST(SourceStatus, CopiesTheSpecAndTheSentinelStandsApart) {
  // The arguments come in another order than the members: spec, ok, error, fromCache, then the
  // time, which is put into its canonical form on the way.
  const SourceInfo info = source_status(kSpec, false, "why", true, "2025-03-07 14:05:09");
  EXPECT_EQ(info, (SourceInfo{std::string(kSpec.id), "Example", std::string(kUrl),
                              "2025-03-07T14:05:09Z", false, "why", true}));
  // Its id, name and url are empty, so it can't be mistaken for the result of a real source.
  const FetchResult none = not_loaded_result();
  EXPECT_EQ(none.body, std::nullopt);
  EXPECT_EQ(none.info, (SourceInfo{"", "", "", std::nullopt, false, "not loaded", false}));
}

TEST(SourceStatus, JsonFormHasThePagesKeysInOrder) {
  const SourceInfo info{"reaper", "REAPER", "https://www.reaper.fm/download.php", std::nullopt,
                        false, "no cached copy", false};
  // A time that is absent is written as null instead of being left out, so the reader finds the
  // same seven keys each time.
  EXPECT_EQ(json::to_compact(info),
            R"({"id":"reaper","name":"REAPER","url":"https://www.reaper.fm/download.php",)"
            R"("fetchedAt":null,"ok":false,"error":"no cached copy","fromCache":false})");
}

TEST(BuiltinSources, OrderIdsAndHostsTheDownloadRulesAdmit) {
  std::vector<std::string> ids;
  for (const SourceSpec& spec : BUILTIN_SOURCES) {
    ids.emplace_back(spec.id);
    // Checked with no extra approved hosts, so each built-in address has to pass on the standing
    // rules alone.
    EXPECT_TRUE(check_download_url(spec.url, ApprovedHosts{})) << spec.url;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"reaper", "reaper-hashes", "reapack", "reateam", "pellwick"}));
  // The second entry is the first address with a query added. This ties the two positions
  // together: reordering the list or changing one address alone breaks it.
  EXPECT_EQ(BUILTIN_SOURCES[1].url, std::string(BUILTIN_SOURCES[0].url) + "?hashes=1");
  for (const ExtraScriptRepository& extra : EXTRA_SCRIPT_REPOSITORIES) {
    EXPECT_TRUE(check_download_url(extra.url, ApprovedHosts{})) << extra.url;
  }
}

// The target doesn't exist until a test makes it, as a file for a normal replacement or as a
// folder to make the rename fail.
class CacheFileWrite : public ::testing::Test {
 protected:
  fs::path target() const { return dir_ / "reaper.html"; }
  std::set<std::string> names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.insert(e.path().filename().string());
    return names;
  }
  test::TempDir dir_;
};

TEST_F(CacheFileWrite, ReplacesThroughATemporaryFileOfItsOwn) {
  write_file(target(), "old");
  // A link at the name this cache once wrote through is someone else's.
  write_file(dir_ / "elsewhere", "untouched");
  const std::string old_temp = fmt::format("reaper.html.tmp-{}", ::getpid());
  // Had the write gone through this predictable name, it would have followed the link and put
  // "new" into `elsewhere`. The link must also still be there afterwards, as the list of names
  // checks.
  fs::create_symlink(dir_ / "elsewhere", dir_ / old_temp);
  ASSERT_TRUE(replace_file_atomically(target(), "new", kCacheFileWrite));
  EXPECT_EQ(read_file(target()), "new");
  EXPECT_EQ(read_file(dir_ / "elsewhere"), "untouched");
  EXPECT_EQ(names(), (std::set<std::string>{"elsewhere", "reaper.html", old_temp}));
}

TEST_F(CacheFileWrite, FailedRenameRemovesTheTemporaryFile) {
  // A folder with something in it can't be replaced by a file, so the write succeeds and only the
  // last step, the rename, fails.
  fs::create_directories(target() / "x");
  const Status written = replace_file_atomically(target(), "new", kCacheFileWrite);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::Io);
  EXPECT_EQ(names(), std::set<std::string>{"reaper.html"});
}

// A full disk, stood in for by the file size limit.
TEST_F(CacheFileWrite, FailedWriteKeepsTheOldFileAndLeavesNoPartialCopy) {
  write_file(target(), "old");
  struct sigaction ignore{}, previous{};
  // Going over the file size limit raises SIGXFSZ, which by default ends the process. When it is
  // ignored, the write returns an error that the code can handle.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again without special rights.
  small.rlim_cur = 1024;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // 65536 bytes against a limit of 1024, so the write gets under way and then fails. The limit and
  // the signal setting hold for the whole process and are put back right after the call, before an
  // ASSERT could leave the test early.
  const Status written =
      replace_file_atomically(target(), std::string(64 * 1024, 'x'), kCacheFileWrite);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  ASSERT_FALSE(written);
  EXPECT_EQ(read_file(target()), "old");
  EXPECT_EQ(names(), std::set<std::string>{"reaper.html"});
}

}  // namespace
}  // namespace orvn
