// The stores' own lock wait, as the commands meet it: real seconds.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "detect_installs.hpp"
#include "manager/profiles.hpp"
#include "support/testutil.hpp"
#include "support/unwritable_folder.hpp"

namespace fs = std::filesystem;
using namespace orvn;

// A stopped process that holds a store's lock makes neither the listing of
// installations nor a note wait for ever: each answers busy, naming its store.
TEST(StoreLockSlow, ListingAndNoteAnswerBusyWhileAnotherProcessHoldsTheLock) {
  test::ScopedHome home;
  test::TempDir data;
  test::LockHolder installs(data / "installs.json.lock");
  test::LockHolder notes(data / "notes.json.lock");
  ASSERT_TRUE(installs.holding() && notes.holding());
  const std::string busy = ": busy: another process has held its lock for 10 s; try again when it has finished";

  // Side by side: the two stores have locks of their own.
  Result<std::vector<Install>> listed = std::vector<Install>{};
  std::thread lister([&] { listed = load_installs_with_scan(data.path()); });
  const auto noted = store_note(data.path(), "pkg:x", "n", 1);
  lister.join();

  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "io " + (data / "installs.json").string() + busy);
  ASSERT_FALSE(noted);
  EXPECT_EQ(noted.error().message(), "io " + (data / "notes.json").string() + busy);
}
