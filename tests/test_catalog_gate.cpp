// The catalog gate with an injected build: when it builds and how (cache
// only or not, forced or not), how many builds callers that arrive together
// cause, and what a failed build or work leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "catalog_gate.hpp"
#include "manager/folders.hpp"
#include "manager/installs_store.hpp"
#include "manager/settings.hpp"
#include "support/testutil.hpp"

namespace orvn::app {
namespace {

// Catalog and FromCache both give a catalog and differ only in the flag returned with it. Error
// and Throw are the two ways a build can fail: by a failed Result and by an exception.
enum class Outcome { Catalog, FromCache, Error, Throw };

// Records every build; each build takes the next scripted outcome (the
// last one repeats) and can be held until the test lets it finish.
class FakeBuilds {
 public:
  // The script needs at least one outcome, because builder() looks up the last one by size() - 1.
  explicit FakeBuilds(std::vector<Outcome> script) : script_(std::move(script)) {}

  // The returned function captures this, so the FakeBuilds must outlive the Shared it is handed
  // to. The tests declare builds before st for that reason.
  CatalogBuilder builder() {
    return [this](const CatalogBuildRequest& request) -> Result<BuiltCatalog> {
      std::unique_lock lock(mutex_);
      // The number is taken before the request is stored and kept in a local, so it stays this
      // build's own even if others are recorded while this one is held.
      const std::size_t n = requests_.size();
      requests_.push_back(request);
      // Wakes wait_for_builds() before this build blocks. Both kinds of waiter share one condition
      // variable, hence notify_all.
      changed_.notify_all();
      // The wait gives up the mutex, so release(), requests() and further builds can get in while
      // this one is held.
      changed_.wait(lock, [&] { return !held_; });
      // With a script of two outcomes, build 0 takes the first, and build 5 takes min(5, 1) = 1,
      // the second.
      const Outcome outcome = script_[std::min(n, script_.size() - 1)];
      if (outcome == Outcome::Throw) throw std::runtime_error("build " + std::to_string(n) + " fell over");
      if (outcome == Outcome::Error) return fail(CoreError::other("fetch workers did not end"));
      Catalog catalog;
      // The build number travels as the id of the only source, which is what pass() reads back. A
      // failed build uses up a number too: after a failed build 0 the next catalog is "build-1".
      catalog.sources.push_back(SourceInfo{.id = "build-" + std::to_string(n)});
      return BuiltCatalog{std::move(catalog), outcome == Outcome::FromCache};
    };
  }

  // Has to come before the call whose build is to be held; a build that is already past its wait
  // is not stopped.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until count builds in total have started, not finished, since a request is recorded
  // before the hold. The time limit turns a missing build into a failure instead of a hang.
  // ASSERT_TRUE leaves this function only, so the test itself goes on.
  void wait_for_builds(std::size_t count) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20),
                                  [&] { return requests_.size() >= count; }));
  }
  // Returns a copy made under the lock, so a test can index it while other builds are still adding
  // requests.
  std::vector<CatalogBuildRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Guards requests_ and held_; script_ is not changed after construction.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Outcome> script_;
  std::vector<CatalogBuildRequest> requests_;
  bool held_ = false;
};

// The id of the one source of the snapshot a gate call worked on.
std::expected<std::string, ApiError> pass(Shared& st, bool force = false, bool refresh = false) {
  // The lambda returns the id by value, so the answer does not point into the snapshot once the
  // gate has returned.
  return catalog_gate(st, {.force = force, .from_network = refresh},
                      [](const Catalog& catalog) { return catalog.sources.at(0).id; });
}

// The thread uses st by reference. A future from std::async waits in its destructor, and the tests
// declare their futures after st, so the thread ends before st does.
std::future<std::expected<std::string, ApiError>> pass_async(Shared& st, bool force = false,
                                                             bool refresh = false) {
  // Without launch::async the call could be deferred until get(), and a test waiting for its build
  // to start would wait in vain.
  return std::async(std::launch::async, [&st, force, refresh] { return pass(st, force, refresh); });
}

// Lets threads that were just started reach the build lock. The outcome does
// not depend on it; only which case the test exercises does.
void let_threads_queue() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

// One gate call and what it must answer; a plain string in the tables below becomes the value,
// E(...) the error.
struct Call {
  bool force;
  bool refresh;
  std::expected<std::string, ApiError> answer;
};

// A run of calls against one fresh Shared, with the outcomes its builds are scripted to have.
struct SequenceCase {
  const char* name;
  std::vector<Outcome> builds;
  bool invalidate_first;
  std::vector<Call> calls;
  // Its length also fixes how many builds the calls may cause.
  std::vector<bool> cache_only;  // of each build made, in order
};

// The same text FakeBuilds gives for Outcome::Error, so the cases show that the gate passes a
// build's message on unchanged.
const std::string kFailed = "fetch workers did not end";

// Walks through the rules for when a call builds. In the first case build 0 comes from the cache,
// so the third call, a refresh, makes build 1 over the network; the fourth finds a network catalog
// and makes none, leaving two builds for five calls.
TEST(CatalogGate, CallsInSequenceBuildWhenTheSnapshotIsStale) {
  using E = std::unexpected<ApiError>;
  const ApiError failed{ApiCode::Other, kFailed};
  // Whether a refresh rebuilds follows from what the build reported, not from what was asked of
  // it: in the second case the build was requested as cache-only but reported a network catalog,
  // so the refresh keeps build-0. In the failure cases a forced call answers the error although a
  // snapshot exists, and the next unforced call gets that snapshot.
  const SequenceCase cases[] = {
      {"cached first build serves until a non-forced refresh; then the snapshot stays",
       {Outcome::FromCache, Outcome::Catalog},
       false,
       {{false, false, "build-0"},
        {false, false, "build-0"},
        {false, true, "build-1"},
        {false, true, "build-1"},
        {false, false, "build-1"}},
       {true, false}},
      {"a network first build is not refreshed again without force",
       {Outcome::Catalog},
       false,
       {{false, false, "build-0"}, {false, true, "build-0"}},
       {true}},
      {"a forced refresh always rebuilds",
       {Outcome::Catalog},
       false,
       {{false, false, "build-0"}, {true, false, "build-1"}, {true, false, "build-2"}},
       {true, false, false}},
      {"a repository change before the first catalog makes the first build a network one",
       {Outcome::FromCache},
       true,
       {{false, false, "build-0"}},
       {false}},
      {"a failed build keeps the snapshot and is not retried by the same call",
       {Outcome::Catalog, Outcome::Error, Outcome::Catalog},
       false,
       {{false, false, "build-0"}, {true, false, E(failed)}, {false, false, "build-0"}},
       {true, false}},
      {"a failed first build leaves no snapshot; the next call builds cache-only again",
       {Outcome::Error, Outcome::FromCache},
       false,
       {{false, false, E(failed)}, {false, false, "build-1"}},
       {true, true}},
      {"a throwing build answers its text and keeps the snapshot",
       {Outcome::Catalog, Outcome::Throw},
       false,
       {{false, false, "build-0"},
        {true, false, E(ApiError{ApiCode::Other, "build 1 fell over"})},
        {false, true, "build-0"}},
       {true, false}},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared first, so that the home outlives the builds and the Shared that work in it.
    test::ScopedHome home;
    FakeBuilds builds(c.builds);
    Shared st({}, builds.builder());
    // Raises the generation of the sources before anything is built, so the first build may not be
    // content with the cache.
    if (c.invalidate_first) invalidate_catalog(st);
    for (const Call& call : c.calls) {
      EXPECT_EQ(pass(st, call.force, call.refresh), call.answer)
          << "force " << call.force << " refresh " << call.refresh;
    }
    // Comparing the whole list catches a build too many or too few as well as a wrong mode.
    std::vector<bool> cache_only;
    for (const auto& r : builds.requests()) cache_only.push_back(r.cache_only);
    EXPECT_EQ(cache_only, c.cache_only);
  }
}

// The gate has to read the stored settings and repositories itself: the test only writes them to
// the data directory and hands the gate nothing but the force flag.
TEST(CatalogGate, TheBuildIsGivenTheSettingsAndTheRepositoryList) {
  test::ScopedHome home;
  Settings settings = default_settings();
  settings.offline = true;
  settings.proxy = "http://proxy.example:3128";
  ASSERT_TRUE(save_settings(manager_data_dir(), settings));
  FakeBuilds builds({Outcome::Catalog});
  Shared st({}, builds.builder());
  // Forcing matters here: an unforced first build would be cache-only, a forced one is not, even
  // with no snapshot yet. The assertion also ensures that there is a request to look at.
  ASSERT_TRUE(pass(st, true));
  const auto request = builds.requests().at(0);
  EXPECT_TRUE(request.offline);
  EXPECT_TRUE(request.force);
  EXPECT_FALSE(request.cache_only);
  EXPECT_EQ(request.proxy, "http://proxy.example:3128");
  EXPECT_EQ(request.repositories, load_repos(manager_data_dir()));
  // Without this the comparison above would also pass if both lists were empty.
  EXPECT_EQ(request.repositories.size(), 2u);
}

// Eight callers start with no snapshot while the one build is held. A caller that comes late finds
// the stored catalog, so the answers do not depend on timing; a second build would show as
// "build-1" and in the count.
TEST(CatalogGate, CallersThatFindNoCatalogTogetherShareOneBuild) {
  test::ScopedHome home;
  FakeBuilds builds({Outcome::FromCache});
  Shared st({}, builds.builder());
  // Set before the threads start, so that the first build cannot slip through.
  builds.hold();
  std::vector<std::future<std::expected<std::string, ApiError>>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(pass_async(st));
  builds.wait_for_builds(1);
  let_threads_queue();
  builds.release();
  for (auto& call : calls) EXPECT_EQ(call.get(), "build-0");
  EXPECT_EQ(builds.requests().size(), 1u);
}

// Two forced calls that both saw build-0 need only one newer catalog between them: whichever gets
// the build lock first makes build-1, and the other takes it instead of building again.
TEST(CatalogGate, ForcedCallersWhoseFirstLookCameBeforeTheBuildShareOneForcedBuild) {
  test::ScopedHome home;
  FakeBuilds builds({Outcome::Catalog});
  Shared st({}, builds.builder());
  // Makes build 0, so the two builds counted at the end are this one and the shared forced one.
  ASSERT_TRUE(pass(st));
  // The test plays the running build by holding the lock itself, which keeps both calls from
  // building until it lets go.
  std::unique_lock build_running(st.build_lock);
  auto first = pass_async(st, true);
  auto second = pass_async(st, true);
  let_threads_queue();
  build_running.unlock();
  EXPECT_EQ(first.get(), "build-1");
  EXPECT_EQ(second.get(), "build-1");
  EXPECT_EQ(builds.requests().size(), 2u);
}

// A build that was started without force does not satisfy a forced call that arrives while it
// runs. The forced call waits for it to end and then makes build 1 itself.
TEST(CatalogGate, AForcedCallArrivingDuringAPlainBuildMakesItsOwn) {
  test::ScopedHome home;
  FakeBuilds builds({Outcome::Catalog});
  Shared st({}, builds.builder());
  builds.hold();
  auto plain = pass_async(st);
  // Fixes the order: request 0 belongs to the plain call before the forced one is started.
  builds.wait_for_builds(1);
  auto forced = pass_async(st, true);
  let_threads_queue();
  builds.release();
  // The plain caller takes whatever snapshot is current once its build is
  // stored, which may already be the forced one.
  const auto plain_answer = plain.get();
  EXPECT_TRUE(plain_answer == "build-0" || plain_answer == "build-1");
  EXPECT_EQ(forced.get(), "build-1");
  ASSERT_EQ(builds.requests().size(), 2u);
  EXPECT_TRUE(builds.requests()[1].force);
}

// A build belongs to the generation of sources it started with. Here it starts at 0 and the change
// raises the sources to 1 while it runs, so its catalog is stored and answered but already counts
// as stale.
TEST(CatalogGate, ARepositoryChangeDuringABuildMakesTheNextCallRebuild) {
  test::ScopedHome home;
  FakeBuilds builds({Outcome::FromCache, Outcome::Catalog});
  Shared st({}, builds.builder());
  builds.hold();
  auto first = pass_async(st);
  builds.wait_for_builds(1);
  invalidate_catalog(st);
  builds.release();
  EXPECT_EQ(first.get(), "build-0");
  {
    // The inner block ends this lock before the next gate call, which has to get at the same
    // state.
    std::lock_guard lock(st.state_lock);
    EXPECT_EQ(st.state.built_gen, 0u);
    EXPECT_EQ(st.state.sources_gen, 1u);
  }
  EXPECT_EQ(pass(st), "build-1");
  // After a repository change the rebuild goes to the network, since the cache may lack the new
  // repository.
  EXPECT_FALSE(builds.requests()[1].cache_only);
  // Build 1 was made for the current generation, so no further build follows.
  EXPECT_EQ(pass(st), "build-1");
}

// Both ways a work can fail are tried on one catalog. An exception becomes an ApiError with its
// text, while an error the work returns itself comes through as it is and is not wrapped in a
// second expected.
TEST(CatalogGate, AFailedWorkAnswersItsTextAndTouchesNothing) {
  test::ScopedHome home;
  FakeBuilds builds({Outcome::FromCache});
  Shared st({}, builds.builder());
  auto thrown = catalog_gate(st, {}, [](const Catalog&) -> int {
    throw std::runtime_error("the view fell over");
  });
  EXPECT_EQ(thrown, std::unexpected(ApiError{ApiCode::Other, "the view fell over"}));
  auto own_error = catalog_gate(st, {}, [](const Catalog&) -> std::expected<int, ApiError> {
    return std::unexpected(not_found_error("repository"));
  });
  EXPECT_EQ(own_error, std::unexpected(not_found_error("repository")));
  std::lock_guard lock(st.state_lock);
  // Still one build after two failed works: a failing work neither drops the snapshot nor causes a
  // rebuild.
  EXPECT_EQ(st.state.rebuild_seq, 1u);
  EXPECT_TRUE(st.state.built_from_cache_only);
  EXPECT_EQ(st.state.catalog_snapshot->sources.at(0).id, "build-0");
}

// A work must not block builds, and its catalog must stay alive after being replaced. If the gate
// kept a lock that building needs while the work ran, the forced pass below would never return.
TEST(CatalogGate, AWorkKeepsItsCatalogWhileANewerOneIsStored) {
  test::ScopedHome home;
  FakeBuilds builds({Outcome::Catalog});
  Shared st({}, builds.builder());
  std::promise<void> entered;
  std::promise<void> go_on;
  auto slow = std::async(std::launch::async, [&] {
    return catalog_gate(st, {}, [&](const Catalog& catalog) {
      entered.set_value();
      go_on.get_future().wait();
      return catalog.sources.at(0).id;
    });
  });
  // From here on the slow work is known to hold build-0, so the forced build really does replace a
  // catalog in use.
  entered.get_future().wait();
  EXPECT_EQ(pass(st, true), "build-1");
  go_on.set_value();
  EXPECT_EQ(slow.get(), "build-0");
}

// The installations' ReaPack remotes belong to the repository list: a change
// of the installations or of a reapack.ini makes the catalog stale exactly
// when the list comes out different. Each step changes the one before it.
TEST(InvalidateCatalog, OnlyAChangedRepositoryListRaisesTheGeneration) {
  test::ScopedHome home;
  Shared st;
  const std::filesystem::path with_remote = home.path() / "with-remote";
  const std::filesystem::path without = home.path() / "without";
  std::filesystem::create_directories(without);
  // Gives back the change instead of making it, so that it runs inside
  // invalidating_on_repo_change(). The flag is copied because the inner lambda outlives this call.
  auto remote = [&](char enabled) {
    return [&, enabled] {
      test::write_file(with_remote / "reapack.ini",
                       std::string("[remotes]\nremote0=Tools|https://tools.example.org/index.xml|") +
                           enabled + "|2\nsize=1\n");
    };
  };
  // Copies the directories into the returned change for the same reason. A ReaPack remote counts
  // only through an installation listed here.
  auto installs = [](std::vector<std::filesystem::path> dirs) {
    return [dirs] {
      InstallsFile file{.detected = true};
      for (const auto& dir : dirs) {
        file.installs.push_back(Install{.id = "p-" + dir.filename().string(), .label = "r",
                                        .kind = InstallKind::Portable, .platform = {},
                                        .program_dir = dir, .resource_dir = dir});
      }
      ASSERT_TRUE(save_installs_file(manager_data_dir(), file));
    };
  };
  // The file exists before the first step, so that step changes nothing but the installations.
  remote('1')();
  struct Step {
    const char* what;
    std::function<void()> change;
    // The total after the step, not the rise it causes.
    std::uint64_t sources_gen;
  };
  // Only three of the six steps change the list: the remote appears, is switched off, and goes
  // away. The last one counts although the remote was already off, because a disabled remote is
  // still listed.
  const Step steps[] = {
      {"an installation whose ReaPack lists a remote", installs({with_remote}), 1},
      {"the same list stored again", installs({with_remote}), 1},
      {"an installation whose ReaPack lists none", installs({with_remote, without}), 1},
      {"the remote switched off in reapack.ini", remote('0'), 2},
      {"reapack.ini written again as it is", remote('0'), 2},
      {"the installation with the remote removed", installs({without}), 3},
  };
  for (const Step& step : steps) {
    // The change has to happen inside the call, so that the list can be compared before and after
    // it.
    invalidating_on_repo_change(st, [&] {
      step.change();
      return 0;
    });
    std::lock_guard lock(st.state_lock);
    EXPECT_EQ(st.state.sources_gen, step.sources_gen) << step.what;
  }
}

}  // namespace
}  // namespace orvn::app
