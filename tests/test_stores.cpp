// The shared store machinery (one lock per store across threads and
// processes, damaged files kept aside, unreadable ones refused), the
// installations store, repos.json, and the policy every store follows.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backup/index.hpp"
#include "detect.hpp"
#include "detect_installs.hpp"
#include "exec/state.hpp"
#include "manager/digest.hpp"
#include "manager/durable_write.hpp"
#include "manager/installs_store.hpp"
#include "manager/profiles.hpp"
#include "manager/repo_settings.hpp"
#include "manager/settings.hpp"
#include "manager/store.hpp"
#include "support/file_faults.hpp"
#include "support/hostile_files.hpp"
#include "support/processes_at_once.hpp"
#include "support/testutil.hpp"
#include "support/unwritable_folder.hpp"
#include "update/build_list.hpp"

namespace fs = std::filesystem;
using namespace orvn;
using orvn::test::read_file;
using orvn::test::ScopedHome;
using orvn::test::TempDir;
using orvn::test::write_file;

namespace {

using Names = std::vector<std::string>;

std::vector<fs::path> corrupt_copies(const fs::path& dir, std::string_view name) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().native().starts_with(std::string(name) + ".corrupt-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// A folder that holds REAPER's program, with reaper.ini beside it when portable.
fs::path make_reaper_folder(const fs::path& folder, bool portable) {
  write_file(folder / "reaper", "#!/bin/sh\n");
  fs::permissions(folder / "reaper", fs::perms::owner_exec, fs::perm_options::add);
  if (portable) write_file(folder / "reaper.ini", "[REAPER]\n");
  return folder;
}

Install record(std::string id, std::optional<fs::path> program_dir) {
  return Install{std::move(id), "R", InstallKind::Portable, build_platform(), program_dir,
                 program_dir.value_or("/res")};
}

std::vector<std::string> ids_of(const std::vector<Install>& installs) {
  std::vector<std::string> ids;
  for (const Install& i : installs) ids.push_back(i.id);
  return ids;
}

}  // namespace

// --- the store machinery ----------------------------------------------------

TEST(JsonStore, ConcurrentChangesAreNeverLost) {
  TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "c" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(store_pin(dir.path(), "standard", name, true));
        EXPECT_TRUE(update_repo_settings(dir.path(), [&](RepoSettings& s) -> Status {
          s.approvedHosts.push_back(name);
          return {};
        }));
        EXPECT_TRUE(upsert_install_record(dir.path(), record("p-" + name, std::nullopt)));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(pins_of_install(dir.path(), "standard").size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(load_repo_settings(dir.path()).approvedHosts.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(load_installs_file(dir.path())->installs.size(), std::size_t{kThreads * kEach});
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".orvn-"), std::string::npos) << "left: " << e.path();
  }
}

namespace {

// A store as changes that each add a key of their own, and the keys it keeps.
struct KeyedStore {
  const char* file;
  Status (*add)(const fs::path& dir, const std::string& key);
  std::set<std::string> (*keys)(const fs::path& dir);
};

template <class Map>
std::set<std::string> keys_of(const Map& map) {
  std::set<std::string> keys;
  for (const auto& [key, value] : map) keys.insert(key);
  return keys;
}

template <class T>
Status as_status(const Result<T>& result) {
  if (!result) return fail(result.error());
  return {};
}

const KeyedStore kKeyedStores[] = {
    {"installs.json",
     [](const fs::path& d, const std::string& k) { return upsert_install_record(d, record(k, std::nullopt)); },
     [](const fs::path& d) {
       const auto ids = ids_of(load_installs_file(d).value_or(InstallsFile{}).installs);
       return std::set<std::string>(ids.begin(), ids.end());
     }},
    {"profiles.json",
     [](const fs::path& d, const std::string& k) {
       return as_status(upsert_profile(d, Profile{k, k, false, {}, false}));
     },
     [](const fs::path& d) {
       std::set<std::string> ids;
       for (const Profile& p : load_user_profiles(d).value_or(std::vector<Profile>{})) ids.insert(p.id);
       return ids;
     }},
    {"pins.json", [](const fs::path& d, const std::string& k) { return store_pin(d, "standard", k, true); },
     [](const fs::path& d) {
       const auto pins = pins_of_install(d, "standard");
       return std::set<std::string>(pins.begin(), pins.end());
     }},
    {"notes.json", [](const fs::path& d, const std::string& k) { return as_status(store_note(d, k, "n", 1)); },
     [](const fs::path& d) { return keys_of(load_notes(d)); }},
    {"repos.json",
     [](const fs::path& d, const std::string& k) {
       return as_status(update_repo_settings(d, [&](RepoSettings& s) -> Status {
         s.approvedHosts.push_back(k);
         return {};
       }));
     },
     [](const fs::path& d) {
       const auto hosts = load_repo_settings(d).approvedHosts;
       return std::set<std::string>(hosts.begin(), hosts.end());
     }},
    {"backups.json",
     [](const fs::path& d, const std::string& k) {
       return change_backup_index(d / "backups.json", [&](BackupIndex& index) {
         index[k] = Known{1, "ab"};
         return true;
       });
     },
     [](const fs::path& d) { return keys_of(load_backup_index(d / "backups.json")); }},
    // The state holds one text of its own: each change adds its key to the
    // waiting build's name.
    {"update-state.json",
     [](const fs::path& d, const std::string& k) {
       return change_update_state(d, [&](UpdateState& state) {
         if (!state.pending) state.pending.emplace();
         state.pending->name += k + " ";
       });
     },
     [](const fs::path& d) {
       std::set<std::string> keys;
       const auto pending = read_update_state(d).pending;
       std::istringstream names(pending ? pending->name : "");
       for (std::string key; names >> key;) keys.insert(key);
       return keys;
     }},
};

}  // namespace

// Two processes of ours (the window and orvn-cmd, two sessions) change every
// store at once, each adding keys of its own: no change is refused (as one
// that found the other's temporary file renamed away was), and every change
// answered ok is in the store afterwards.
TEST(JsonStore, ProcessesChangingAStoreAtOnceKeepEveryChangeAnsweredOk) {
  TempDir dir;
  constexpr int kProcesses = 2;
  constexpr int kEach = 60;
  constexpr std::size_t kStores = std::size(kKeyedStores);
  const auto key = [](int process, int i) { return fmt::format("k{}-{}", process, i); };
  const auto slot = [](std::size_t store, int process, int i) {
    return (store * kProcesses + static_cast<std::size_t>(process)) * kEach + static_cast<std::size_t>(i);
  };
  test::SharedFlags answered_ok(kStores * kProcesses * kEach);
  ASSERT_TRUE(answered_ok.usable());

  // The stores take turns inside each process, so both processes change
  // every store during the whole run.
  const auto add_keys = [&](int process) {
    int refused = 0;
    for (int i = 0; i < kEach; ++i) {
      for (std::size_t s = 0; s < kStores; ++s) {
        const Status added = kKeyedStores[s].add(dir.path(), key(process, i));
        answered_ok[slot(s, process, i)] = added.has_value();
        if (!added && refused++ == 0) std::fprintf(stderr, "%s\n", added.error().message().c_str());
      }
    }
    return refused == 0 ? 0 : 1;
  };
  EXPECT_TRUE(test::run_in_processes_at_once(kProcesses, add_keys)) << "a change was refused";

  for (std::size_t s = 0; s < kStores; ++s) {
    SCOPED_TRACE(kKeyedStores[s].file);
    const std::set<std::string> kept = kKeyedStores[s].keys(dir.path());
    int ok = 0;
    std::vector<std::string> lost;
    for (int process = 0; process < kProcesses; ++process) {
      for (int i = 0; i < kEach; ++i) {
        if (!answered_ok[slot(s, process, i)]) continue;
        ++ok;
        if (!kept.contains(key(process, i))) lost.push_back(key(process, i));
      }
    }
    EXPECT_EQ(ok, kProcesses * kEach) << "changes answered ok";
    EXPECT_EQ(lost, std::vector<std::string>{}) << "changes answered ok and lost";
  }
}

// The update state is changed by the check on a task thread and by the
// start of another process of ours: those changes take turns as every
// store's do.
TEST(JsonStore, ProcessesChangingTheUpdateStateAtOnceLoseNothing) {
  TempDir dir;
  constexpr int kProcesses = 4;
  constexpr int kEach = 40;
  const KeyedStore& store = kKeyedStores[6];
  ASSERT_EQ(std::string(store.file), "update-state.json");
  const auto key = [](int process, int i) { return fmt::format("k{}-{}", process, i); };
  EXPECT_TRUE(test::run_in_processes_at_once(kProcesses, [&](int process) {
    for (int i = 0; i < kEach; ++i) {
      if (!store.add(dir.path(), key(process, i))) return 1;
    }
    return 0;
  })) << "a change was refused";
  EXPECT_EQ(store.keys(dir.path()).size(), std::size_t{kProcesses * kEach});
}

// A writer killed between its temporary file and the rename leaves the
// temporary behind; the next change of the store, holding its lock, clears
// it away, and nothing else: another store's, a user's file of a like name.
TEST(JsonStore, AKilledWritersTemporaryGoesWithTheStoresNextChange) {
  for (const KeyedStore& store : kKeyedStores) {
    SCOPED_TRACE(store.file);
    TempDir dir;
    const auto left_by_a_kill = [](const fs::path& target) {
      TempFile temp = create_temp_file(target, 0644);
      EXPECT_GE(temp.fd.get(), 0);
      EXPECT_TRUE(write_all(temp.fd.get(), "half a store"));
      return temp.path;
    };
    const fs::path leftover = left_by_a_kill(dir / store.file);
    const fs::path others = left_by_a_kill(dir / "other.json");
    const std::vector<fs::path> users = {dir / (std::string(store.file) + ".orvn-tmp"),
                                         dir / (std::string(store.file) + ".orvn-abcdefghijk")};
    for (const fs::path& user : users) write_file(user, "the user's");
    ASSERT_TRUE(store.add(dir.path(), "k"));
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(others));
    for (const fs::path& user : users) EXPECT_EQ(read_file(user), "the user's") << user;
  }
}

// A lock that cannot be taken (here a folder stands in the lock file's place,
// as a read-only folder refuses to make one) refuses the change with its Io
// error, and the store keeps what it held.
TEST(JsonStore, AChangeWhoseLockCannotBeTakenIsRefusedAndChangesNothing) {
  for (const KeyedStore& store : kKeyedStores) {
    SCOPED_TRACE(store.file);
    TempDir dir;
    ASSERT_TRUE(store.add(dir.path(), "kept"));
    const fs::path lock = dir / (std::string(store.file) + ".lock");
    ASSERT_TRUE(fs::remove(lock));
    fs::create_directory(lock);
    const std::string before = read_file(dir / store.file);

    const Status added = store.add(dir.path(), "new");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), "io " + lock.string() + ": Is a directory (os error 21)");
    EXPECT_EQ(read_file(dir / store.file), before);
  }
}

TEST(JsonStore, DamagedFileThatCannotBeMovedAsideIsNeverOverwritten) {
  TempDir dir;
  // A name so long that no ".corrupt-<stamp>" name can be made beside it.
  static const std::string long_name = std::string(240, 'n') + ".json";
  static const JsonStore<Names> store{long_name, &parse_record<Names>, &encode_pretty<Names>};
  write_file(store.file(dir.path()), "[1]");
  EXPECT_FALSE(store.load(dir.path()));
  auto change = store.begin(dir.path());
  ASSERT_TRUE(change);
  EXPECT_FALSE(change->stored());
  auto written = change->commit(Names{"a"});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::Io);
  EXPECT_EQ(read_file(store.file(dir.path())), "[1]");
}

TEST(JsonStore, EachMoveAsideGetsItsOwnName) {
  TempDir dir;
  std::vector<fs::path> names;
  for (int i = 0; i < 3; ++i) {
    write_file(dir / "s.json", "damaged " + std::to_string(i));
    auto aside = move_aside_damaged(dir / "s.json", "20261216T073810Z");
    ASSERT_TRUE(aside) << aside.error().message();
    EXPECT_EQ(read_file(*aside), "damaged " + std::to_string(i));
    names.push_back(aside->filename());
  }
  EXPECT_EQ(names, (std::vector<fs::path>{"s.json.corrupt-20261216T073810Z", "s.json.corrupt-20261216T073810Z-1",
                                          "s.json.corrupt-20261216T073810Z-2"}));
  EXPECT_FALSE(fs::exists(dir / "s.json"));
  EXPECT_FALSE(move_aside_damaged(dir / "s.json", "20261216T073810Z"));
}

// A holder that never lets go (a stopped process, a hung network folder)
// makes a change, and a read of a folder that can be written, give up after
// the wait with a busy error that names the store. Once the holder is gone
// the lock is free again.
TEST(StoreLock, AHolderThatNeverLetsGoMakesAChangeBusyNamingTheStore) {
  TempDir dir;
  static const JsonStore<Names> store{"s.json", &parse_record<Names>, &encode_pretty<Names>};
  const fs::path lock = dir / "s.json.lock";
  constexpr std::chrono::milliseconds kWait{20};
  const std::string busy = ": busy: another process has held its lock for 0.02 s; try again when it has finished";
  {
    test::LockHolder holder(lock);
    ASSERT_TRUE(holder.holding());
    auto change = store.begin(dir.path(), kWait);
    ASSERT_FALSE(change);
    EXPECT_EQ(change.error().message(), "io " + (dir / "s.json").string() + busy);
    auto read = store.begin_read(dir.path(), kWait);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "io " + (dir / "s.json").string() + busy);
    auto held = hold_file_lock(lock, kWait);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message(), "io " + lock.string() + busy);
  }
  auto change = store.begin(dir.path(), kWait);
  ASSERT_TRUE(change) << change.error().message();
  EXPECT_TRUE(change->commit(Names{"a"}));
}

// The wait takes a lock that its holder lets go meanwhile.
TEST(StoreLock, ALockLetGoDuringTheWaitIsTaken) {
  TempDir dir;
  static const JsonStore<Names> store{"s.json", &parse_record<Names>, &encode_pretty<Names>};
  std::optional<test::LockHolder> holder(std::in_place, dir / "s.json.lock");
  ASSERT_TRUE(holder->holding());
  Status changed;
  std::thread waiter([&] {
    auto change = store.begin(dir.path(), std::chrono::minutes{5});
    if (!change) {
      changed = fail(change.error());
      return;
    }
    changed = change->commit(Names{"a"});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds{100});
  holder.reset();
  waiter.join();
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(store.load(dir.path()), Names{"a"});
}

// --- installs.json ----------------------------------------------------------

TEST(InstallsStore, FirstListingSearchesOnceAndRemembersIt) {
  ScopedHome home;
  TempDir data;
  const fs::path standard = make_reaper_folder(home.path() / "opt/REAPER", false);

  auto listed = load_installs_with_scan(data.path());
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], (Install{"standard", "REAPER", InstallKind::Standard, build_platform(), standard,
                                home.path() / "xdg-config/REAPER"}));
  EXPECT_TRUE(load_installs_file(data.path())->detected);

  // Removed by the user, it stays removed: the search does not run again.
  ASSERT_TRUE(remove_install_record(data.path(), "standard"));
  EXPECT_TRUE(load_installs_with_scan(data.path()).value().empty());
  const auto written = fs::last_write_time(data / "installs.json");
  EXPECT_TRUE(load_installs_with_scan(data.path()).value().empty());
  EXPECT_EQ(fs::last_write_time(data / "installs.json"), written);
}

TEST(InstallsStore, OlderBareListIsSearchedOnceAndRewrittenAsAnObject) {
  ScopedHome home;
  TempDir data;
  const fs::path portable = make_reaper_folder(home.path() / "opt/REAPER", true);
  write_file(data / "installs.json", json::to_pretty(std::vector<Install>{
                                         record("p-aaaaaaaaaaaa", portable), record("p-bbbbbbbbbbbb", std::nullopt)}));
  // The standard installation found is the stored portable one: not added twice.
  EXPECT_EQ(ids_of(load_installs_with_scan(data.path()).value()),
            (std::vector<std::string>{"p-aaaaaaaaaaaa", "p-bbbbbbbbbbbb"}));
  EXPECT_TRUE(read_file(data / "installs.json").starts_with("{\n  \"detected\": true,"));
}

TEST(InstallsStore, DamagedFileIsKeptAsideWhenTheListingWritesIt) {
  ScopedHome home;
  TempDir data;
  write_file(data / "installs.json", R"({"installs":[{"id":"x"}]})");
  EXPECT_FALSE(load_installs_file(data.path()));
  EXPECT_TRUE(load_installs_with_scan(data.path()).value().empty());
  ASSERT_EQ(corrupt_copies(data.path(), "installs.json").size(), 1u);
  EXPECT_EQ(read_file(corrupt_copies(data.path(), "installs.json")[0]), R"({"installs":[{"id":"x"}]})");
  EXPECT_TRUE(load_installs_file(data.path())->detected);
}

namespace {

enum class LockFile { Absent, Present, AFolder };

struct UnwritableCase {
  const char* name;
  test::Unwritable how;
  LockFile lock;
  bool folder_open_to_all;  // mode 0777
  int read_error;           // the store's read fails so
  const char* listed;       // the listing's ids, or its error with {data} for the folder
  const char* removed;      // the answer of a change
};

const UnwritableCase kUnwritableCases[] = {
    {"read-only mount", test::Unwritable::ReadOnlyMount, LockFile::Absent, false, 0, "p-aaaaaaaaaaaa",
     "io {data}/installs.json.lock: Read-only file system (os error 30)"},
    {"read-only mount, lock file made before", test::Unwritable::ReadOnlyMount, LockFile::Present, false, 0,
     "p-aaaaaaaaaaaa", "io {data}/installs.json.lock: Read-only file system (os error 30)"},
    {"another user's folder", test::Unwritable::AsAnotherUser, LockFile::Absent, false, 0, "p-aaaaaaaaaaaa",
     "io {data}/installs.json.lock: Permission denied (os error 13)"},
    {"another user's folder, lock file made before", test::Unwritable::AsAnotherUser, LockFile::Present, false, 0,
     "p-aaaaaaaaaaaa", "io {data}/installs.json.lock: Permission denied (os error 13)"},
    // Only the lock file refuses: the store could be written, and still is not.
    {"another user's lock file in a folder open to all", test::Unwritable::AsAnotherUser, LockFile::Present, true,
     0, "p-aaaaaaaaaaaa", "io {data}/installs.json.lock: Permission denied (os error 13)"},
    {"read-only mount, a file that cannot be read", test::Unwritable::ReadOnlyMount, LockFile::Absent, false, EIO,
     "io {data}/installs.json: Input/output error (os error 5)",
     "io {data}/installs.json.lock: Read-only file system (os error 30)"},
    {"a folder in the lock file's place", test::Unwritable::No, LockFile::AFolder, false, 0,
     "io {data}/installs.json.lock: Is a directory (os error 21)",
     "io {data}/installs.json.lock: Is a directory (os error 21)"},
};

std::string with_folder(std::string text, const fs::path& data) {
  for (std::size_t at; (at = text.find("{data}")) != std::string::npos;) text.replace(at, 6, data.string());
  return text;
}

}  // namespace

// A data folder that cannot be written (remounted read-only after a disk
// error; made once by a run as root, its files mode 644) is still listed,
// and what the listing would save (the one-time search) is not saved; a
// change answers the lock file's error. Any other failure of the lock or of
// the read is answered, never listed as nothing.
TEST(InstallsStore, ADataFolderThatCannotBeWrittenIsStillListed) {
  ScopedHome home;
  for (const UnwritableCase& c : kUnwritableCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path data = dir / "data";
    ASSERT_TRUE(save_installs_file(data, {.detected = false, .installs = {record("p-aaaaaaaaaaaa", std::nullopt)}}));
    const fs::path lock = data / "installs.json.lock";
    if (c.lock == LockFile::Absent) fs::remove(lock);
    if (c.lock == LockFile::AFolder) {
      fs::remove(lock);
      fs::create_directory(lock);
    }
    if (c.folder_open_to_all) fs::permissions(data, fs::perms::all);
    const std::string before = read_file(data / "installs.json");

    const test::ChildReport report = test::report_from_child(data, c.how, [&] {
      std::optional<test::InjectedFileFaults> faults;
      if (c.read_error) faults.emplace(test::FileFaults{.read = c.read_error});
      auto listed = load_installs_with_scan(data);
      faults.reset();
      const Status removed = remove_install_record(data, "p-aaaaaaaaaaaa");
      return (listed ? fmt::format("{}", fmt::join(ids_of(*listed), ",")) : listed.error().message()) + "\n" +
             (removed ? std::string("ok") : removed.error().message());
    });
    if (report.skipped) {
      std::fprintf(stderr, "skipped %s: %s\n", c.name, report.text.c_str());
      continue;
    }
    EXPECT_EQ(report.text, with_folder(c.listed, data) + "\n" + with_folder(c.removed, data));
    EXPECT_EQ(read_file(data / "installs.json"), before) << "nothing saved";
    EXPECT_EQ(fs::exists(lock), c.lock != LockFile::Absent) << "no lock file made";
  }
}

// A picked folder with the program and reaper.ini is portable and named by
// its canonical path; reaching the same folder through a link adds nothing.
TEST(InstallsStore, AddingAPortableFolderAndTheSameFolderThroughALink) {
  ScopedHome home;
  TempDir data;
  const fs::path folder = make_reaper_folder(home.path() / "Audio/REAPER 7", true);
  fs::create_directory_symlink(folder, home.path() / "link");

  auto added = add_install_at_a_folder(data.path(), folder, "  Studio \t");
  ASSERT_TRUE(added) << added.error().message();
  const std::string expected_id = "p-" + sha256_hex(fs::canonical(folder).native()).substr(0, 12);
  EXPECT_EQ(*added, (Install{expected_id, "Studio", InstallKind::Portable, build_platform(), folder, folder}));

  auto again = add_install_at_a_folder(data.path(), home.path() / "link", "Other");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *added) << "the stored record comes back unchanged";
  EXPECT_EQ(load_installs_file(data.path())->installs.size(), 1u);
  EXPECT_FALSE(load_installs_file(data.path())->detected);

  // Without reaper.ini the folder is of the standard kind with the user's resource folder.
  const fs::path plain = make_reaper_folder(home.path() / "plain", false);
  auto standard = add_install_at_a_folder(data.path(), plain, "   ");
  ASSERT_TRUE(standard);
  EXPECT_EQ(standard->kind, InstallKind::Standard);
  EXPECT_EQ(standard->label, "plain");
  EXPECT_EQ(standard->resource_dir, home.path() / "xdg-config/REAPER");

  auto none = add_install_at_a_folder(data.path(), home.path() / "Audio", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::Other);
  EXPECT_EQ(none.error().message(), "no REAPER installation found in " + (home.path() / "Audio").string());
}

TEST(InstallsStore, RenameRemoveAndUpsert) {
  TempDir data;
  ASSERT_TRUE(upsert_install_record(data.path(), record("p-1", "/a")));
  ASSERT_TRUE(upsert_install_record(data.path(), record("p-2", "/b")));
  Install moved = record("p-1", "/moved");
  ASSERT_TRUE(upsert_install_record(data.path(), moved));
  EXPECT_EQ(load_installs_file(data.path())->installs, (std::vector<Install>{moved, record("p-2", "/b")}));

  auto renamed = rename_install_record(data.path(), "p-2", "");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->label, "");
  EXPECT_EQ(load_installs_file(data.path())->installs[1].label, "");

  for (auto result : {rename_install_record(data.path(), "p-000000000000", "x").error(),
                      remove_install_record(data.path(), "p-000000000000").error()}) {
    EXPECT_EQ(result.kind(), ErrorKind::NotFound);
    EXPECT_EQ(result.message(), "not found: install p-000000000000");
  }
  ASSERT_TRUE(remove_install_record(data.path(), "p-1"));
  EXPECT_EQ(ids_of(load_installs_file(data.path())->installs), (std::vector<std::string>{"p-2"}));

  // A record whose path is not text fails the save and leaves the file as it was.
  const std::string before = read_file(data / "installs.json");
  auto bad = upsert_install_record(data.path(), record("p-3", "/bad\xFF"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_file(data / "installs.json"), before);
}

TEST(InstallsStore, SameInstallComparesIdsThenResolvedProgramFolders) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  EXPECT_TRUE(same_install(record("a", std::nullopt), record("a", "/x")));
  EXPECT_FALSE(same_install(record("a", std::nullopt), record("b", std::nullopt)));
  EXPECT_TRUE(same_install(record("a", dir / "real"), record("b", dir / "alias/")));
  EXPECT_FALSE(same_install(record("a", dir / "real"), record("b", dir / "Real")));
  EXPECT_FALSE(same_install(record("a", dir / "real"), record("b", std::nullopt)));
}

// --- repos.json -------------------------------------------------------------

TEST(RepoSettingsStore, WrittenFormAndReadingRules) {
  TempDir dir;
  EXPECT_EQ(load_repo_settings(dir.path()), RepoSettings{});
  ASSERT_TRUE(save_repo_settings(dir.path(), RepoSettings{}));
  EXPECT_EQ(read_file(dir / "repos.json"), "{\n  \"user\": [],\n  \"overrides\": {},\n  \"approvedHosts\": []\n}");

  RepoSettings s;
  s.user = {{"B", "https://b/index.xml"}, {"A", "https://a/index.xml"}};
  s.overrides = {{"repo-z", true}, {"repo-a", false}};
  s.approvedHosts = {"z.example", "a.example"};
  ASSERT_TRUE(save_repo_settings(dir.path(), s));
  EXPECT_EQ(load_repo_settings(dir.path()), s);
  const std::string text = read_file(dir / "repos.json");
  EXPECT_LT(text.find("repo-a"), text.find("repo-z"));
  EXPECT_LT(text.find("\"B\""), text.find("\"A\""));

  const std::pair<const char*, RepoSettings> reads[] = {
      {R"({"approvedHosts":["h"],"extra":1})", RepoSettings{{}, {}, {"h"}}},
      {R"([[["N","U"]],{"r":true,"r":false}])", RepoSettings{{{"N", "U"}}, {{"r", false}}, {}}},
      {R"({"overrides":{"r":1}})", RepoSettings{}},
      {R"({"user":[{"name":"N"}]})", RepoSettings{}},
      {R"({"user":[["N"]]})", RepoSettings{}},
      {R"({"user":[],"user":[]})", RepoSettings{}},
  };
  for (const auto& [file, expected] : reads) {
    write_file(dir / "repos.json", file);
    EXPECT_EQ(load_repo_settings(dir.path()), expected) << file;
  }
  EXPECT_EQ(json::from_text<UserRepo>(R"(["N"])").error(), "invalid length 1, expected struct UserRepo with 2 elements");
  EXPECT_EQ(json::from_text<RepoSettings>("1").error(), "invalid type: integer `1`, expected struct RepoSettings");
}

TEST(RepoSettingsStore, RefusedChangeWritesNothing) {
  TempDir dir;
  auto r = update_repo_settings(dir.path(), [](RepoSettings& s) -> Status {
    s.approvedHosts.push_back("h");
    return fail(CoreError::unsupported("no"));
  });
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(dir / "repos.json"));
}

// A change written over a file that did not read would replace the user's
// repositories, switches and hosts with the one change: it is refused.
TEST(RepoSettingsStore, AFileThatDoesNotReadIsNeverChanged) {
  TempDir dir;
  const fs::path file = dir / "repos.json";
  const std::pair<const char*, std::string> damaged[] = {
      {"{oops", "parse error at line 1, column 2: syntax error while parsing object key - invalid literal; last read: '{o'; expected string literal (byte 2)"},
      {R"({"user":[{"name":"N"}]})", "missing field `url`"},
      {"[1]", "invalid type: integer `1`, expected a sequence"},
  };
  for (const auto& [text, reason] : damaged) {
    write_file(file, text);
    const std::string expected = "parse " + file.string() + ": " + reason;
    ASSERT_FALSE(read_repo_settings(dir.path()));
    EXPECT_EQ(read_repo_settings(dir.path()).error().message(), expected) << text;
    bool changed = false;
    auto r = update_repo_settings(dir.path(), [&](RepoSettings&) -> Status {
      changed = true;
      return {};
    });
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), ErrorKind::Parse);
    EXPECT_EQ(r.error().message(), expected);
    EXPECT_FALSE(changed) << "the change never saw a record";
    EXPECT_EQ(read_file(file), text);
    EXPECT_TRUE(corrupt_copies(dir.path(), "repos.json").empty());
  }
  fs::remove(file);
  EXPECT_EQ(read_repo_settings(dir.path()), RepoSettings{}) << "a missing file is the empty record";
  fs::create_directories(file);
  EXPECT_EQ(read_repo_settings(dir.path()).error().kind(), ErrorKind::Io);
}

// --- hostile entries in place of a store ----------------------------------------

namespace {

// One store: whether it reads as its defaults, and one change of it.
struct StoreCase {
  const char* file;
  bool (*reads_as_defaults)(const fs::path& dir);
  Status (*change)(const fs::path& dir);
};

const StoreCase kEveryStore[] = {
    {"installs.json", [](const fs::path& d) { return !load_installs_file(d); },
     [](const fs::path& d) { return upsert_install_record(d, record("p-x", std::nullopt)); }},
    {"settings.json", [](const fs::path& d) { return load_settings(d) == default_settings(); },
     [](const fs::path& d) {
       Settings settings = default_settings();
       settings.offline = true;
       return save_settings(d, settings);
     }},
    {"profiles.json", [](const fs::path& d) { return !load_user_profiles(d); },
     [](const fs::path& d) { return as_status(upsert_profile(d, Profile{"", "Mine", false, {"reaper"}, false})); }},
    {"pins.json", [](const fs::path& d) { return load_pins(d).empty(); },
     [](const fs::path& d) { return store_pin(d, "standard", "reaper", true); }},
    {"notes.json", [](const fs::path& d) { return load_notes(d).empty(); },
     [](const fs::path& d) { return as_status(store_note(d, "pkg:x", "n", 1)); }},
    {"repos.json", [](const fs::path& d) { return load_repo_settings(d) == RepoSettings{}; },
     [](const fs::path& d) { return save_repo_settings(d, RepoSettings{{}, {}, {"example.org"}}); }},
};

struct EntryKind {
  mode_t type;
  std::string link_target;
  bool operator==(const EntryKind&) const = default;
};

EntryKind entry_kind(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  std::error_code ec;
  const fs::path target = fs::read_symlink(path, ec);
  return {st.st_mode & S_IFMT, ec ? "" : target.string()};
}

}  // namespace

// Whatever stands in a store's place, reading never waits and gives the
// defaults. An entry that cannot be read (a pipe, a folder, a link to a
// device...) makes a change answer the read's Io error and stays as it is;
// one that reads but does not parse is kept aside itself (never written
// through, if a link) before a fresh file is written.
TEST(JsonStore, HostileEntriesReadAsDefaultsAndAChangeRefusesOrKeepsThemAside) {
  ScopedHome home;
  for (const StoreCase& store : kEveryStore) {
    for (const test::HostileEntry& entry : test::kHostileEntries) {
      const std::string what = std::string(store.file) + " as " + entry.name;
      SCOPED_TRACE(what);
      TempDir dir;
      const fs::path file = dir / store.file;
      entry.make(file);
      const EntryKind before = entry_kind(file);

      EXPECT_TRUE(test::without_hanging(what, [&] { return store.reads_as_defaults(dir.path()); }));
      const Status changed = test::without_hanging(what, [&] { return store.change(dir.path()); });
      const auto aside = corrupt_copies(dir.path(), store.file);
      if (*entry.read_error != '\0') {
        ASSERT_FALSE(changed);
        EXPECT_EQ(changed.error().message(), "io " + file.string() + ": " + entry.read_error);
        EXPECT_EQ(entry_kind(file), before);
        EXPECT_TRUE(aside.empty());
        continue;
      }
      ASSERT_TRUE(changed) << changed.error().message();
      EXPECT_EQ(entry_kind(file), (EntryKind{S_IFREG, ""}));
      EXPECT_FALSE(store.reads_as_defaults(dir.path()));
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(entry_kind(aside[0]), before);
      if (fs::exists(dir / "elsewhere.txt")) {
        EXPECT_EQ(read_file(dir / "elsewhere.txt"), "not json");
      }
    }
  }
}

// --- the store policy ---------------------------------------------------------

namespace {

// One store as a command changes it.
struct PolicyStore {
  const char* file;  // below the folder
  Status (*change)(const fs::path& dir);
  bool damaged_kept_aside;  // else a damaged file refuses the change
  // Its change holds "<file>.lock" beside it; an installation's state.json
  // is changed only inside an apply or undo, under that run's lock.
  bool locked_beside = true;
};

ComponentState one_component() { return {{{"Scripts/a.lua", "ab"}}, "2026-12-16T07:38:10Z", "1"}; }

const PolicyStore kPolicyStores[] = {
    {"installs.json", kEveryStore[0].change, true},
    {"settings.json", kEveryStore[1].change, true},
    {"profiles.json", kEveryStore[2].change, true},
    {"pins.json", kEveryStore[3].change, true},
    {"notes.json", kEveryStore[4].change, true},
    {"repos.json", [](const fs::path& d) { return kKeyedStores[4].add(d, "example.org"); }, false},
    {"backups.json", [](const fs::path& d) { return kKeyedStores[5].add(d, "/b/x.zip"); }, true},
    {"update-state.json", [](const fs::path& d) { return kKeyedStores[6].add(d, "1.5.0"); }, true},
    {"Orvenast/state.json",
     [](const fs::path& d) -> Status {
       const Install install = record("p-x", d);
       auto state = load_component_state_for_apply(install);
       if (!state) return fail(state.error());
       (*state)["c"] = component_state_json(one_component());
       return save_component_state(install, *state);
     },
     true, false},
};

enum class StoreFile { Damaged, ReadFailsEio, ReadFailsEacces, Missing };

struct PolicyCase {
  const char* name;
  StoreFile file;
  int read_error;
};

const PolicyCase kPolicyCases[] = {
    {"damaged", StoreFile::Damaged, 0},
    {"unreadable (EIO)", StoreFile::ReadFailsEio, EIO},
    {"unreadable (EACCES)", StoreFile::ReadFailsEacces, EACCES},
    {"missing", StoreFile::Missing, 0},
};

// Every name below `dir`, with each file's bytes.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    files[e.path().lexically_relative(dir).string()] = e.is_regular_file() ? read_file(e.path()) : "";
  }
  return files;
}

}  // namespace

// Only a file that was read and does not parse is damaged and kept aside; a
// read that fails, however briefly, makes the change answer its Io error and
// leaves every file as it was, so a passing failure never hides a good file.
TEST(StorePolicy, EachStoreTellsDamagedUnreadableAndMissingApart) {
  ScopedHome home;
  for (const PolicyStore& store : kPolicyStores) {
    for (const PolicyCase& c : kPolicyCases) {
      SCOPED_TRACE(std::string(store.file) + ", " + c.name);
      TempDir dir;
      const fs::path file = dir / store.file;
      if (c.file == StoreFile::Damaged) write_file(file, "[damaged");
      if (c.read_error) {
        ASSERT_TRUE(store.change(dir.path())) << "a good file to start from";
      }
      const auto before = tree(dir.path());

      Status changed;
      {
        std::optional<test::InjectedFileFaults> faults;
        if (c.read_error) faults.emplace(test::FileFaults{.read = c.read_error});
        changed = store.change(dir.path());
      }
      const auto aside = corrupt_copies(file.parent_path(), file.filename().string());
      switch (c.file) {
        case StoreFile::Missing:
          ASSERT_TRUE(changed) << changed.error().message();
          EXPECT_TRUE(fs::is_regular_file(file));
          EXPECT_TRUE(aside.empty());
          break;
        case StoreFile::Damaged:
          if (!store.damaged_kept_aside) {
            ASSERT_FALSE(changed);
            EXPECT_EQ(changed.error().kind(), ErrorKind::Parse);
            // Only the store's lock file, made empty before the read, is new.
            auto expected = before;
            expected[std::string(store.file) + ".lock"] = "";
            EXPECT_EQ(tree(dir.path()), expected);
            break;
          }
          ASSERT_TRUE(changed) << changed.error().message();
          ASSERT_EQ(aside.size(), 1u);
          EXPECT_EQ(read_file(aside[0]), "[damaged");
          EXPECT_NE(read_file(file), "[damaged");
          break;
        case StoreFile::ReadFailsEio:
        case StoreFile::ReadFailsEacces:
          ASSERT_FALSE(changed);
          EXPECT_EQ(changed.error().kind(), ErrorKind::Io);
          EXPECT_EQ(changed.error().message(),
                    "io " + file.string() + ": " + std::error_code(c.read_error, std::generic_category()).message() +
                        " (os error " + std::to_string(c.read_error) + ")");
          EXPECT_EQ(tree(dir.path()), before) << "nothing moved aside, nothing written";
          break;
      }
    }
  }
}

// A holder that never lets go (a stopped process of ours) makes the change of
// every store, as the commands make it, give up after the lock wait with the
// busy error naming that store, and write nothing. The stores wait side by
// side, each on a thread of its own, so all of them cost one wait. A change
// that waits without end gets the lock when its holder lets go after a
// minute, and is named as the store that waited past its holder.
TEST(StoreLock, EveryStoresChangeAnswersBusyWhileAnotherProcessHoldsItsLock) {
  TempDir dir;
  std::vector<const PolicyStore*> stores;
  for (const PolicyStore& store : kPolicyStores) {
    if (store.locked_beside) stores.push_back(&store);
  }
  std::deque<test::LockHolder> holders;
  for (const PolicyStore* store : stores) {
    holders.emplace_back(dir / (std::string(store->file) + ".lock"));
    ASSERT_TRUE(holders.back().holding()) << store->file;
  }

  struct Answer {
    Status changed;
    std::chrono::steady_clock::duration took{};
  };
  std::vector<Answer> answers(stores.size());
  {
    std::vector<std::jthread> changes;
    for (std::size_t i = 0; i < stores.size(); ++i) {
      changes.emplace_back([&, i] {
        const auto start = std::chrono::steady_clock::now();
        answers[i].changed = stores[i]->change(dir.path());
        answers[i].took = std::chrono::steady_clock::now() - start;
      });
    }
  }

  const std::string busy = ": busy: another process has held its lock for 10 s; try again when it has finished";
  for (std::size_t i = 0; i < stores.size(); ++i) {
    const fs::path file = dir / stores[i]->file;
    const Answer& answer = answers[i];
    if (answer.changed) {
      ADD_FAILURE() << stores[i]->file << " waited past its holder: answered ok after "
                    << fmt::format("{:.0f}", std::chrono::duration<double>(answer.took).count())
                    << " s, when the holder let go";
      continue;
    }
    EXPECT_EQ(answer.changed.error().message(), "io " + file.string() + busy) << stores[i]->file;
    EXPECT_FALSE(fs::exists(file)) << stores[i]->file << " written without its lock";
  }
}
