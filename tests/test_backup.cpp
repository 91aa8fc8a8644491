// Backups of a resource folder: names, the archive writer, the index,
// listing, deletion and restore.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <zip.h>
#include <zlib.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "backup/entry_names.hpp"
#include "backup/index.hpp"
#include "backup/restore.hpp"
#include "backup/staged_file.hpp"
#include "backup/writer.hpp"
#include "backup/zip_writer.hpp"
#include "dispatch.hpp"
#include "exec/journal_files.hpp"
#include "exec/run_lock.hpp"
#include "manager/digest.hpp"
#include "manager/durable_write.hpp"
#include "manager/folders.hpp"
#include "manager/installs_store.hpp"
#include "manager/paths.hpp"
#include "manager/timefmt.hpp"
#include "manager/unique_fd.hpp"
#include "registry/reapack_registry.hpp"
#include "registry/sqlite.hpp"
#include "text/unicode.hpp"
#include "support/backup_checks.hpp"
#include "support/fake_reaper.hpp"
#include "support/file_faults.hpp"
#include "support/journal_watch.hpp"
#include "support/killed_child.hpp"
#include "support/null_app.hpp"
#include "support/processes_at_once.hpp"
#include "support/recording_outbox.hpp"
#include "support/sqlite_cli.hpp"
#include "support/testutil.hpp"
#include "support/unwritable_folder.hpp"

namespace orvn {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::run_killed_in_child;
using test::write_file;

// ---------------------------------------------------------------- names

TEST(BackupNames, FileStemFromLabelTimeAndKind) {
  const std::string t = "2025-03-01T09:05:07Z";
  struct Case {
    std::string label;
    std::string kind;
    std::string stem;
  };
  const std::vector<Case> cases = {
      {"REAPER", "manual", "REAPER_2025-03-01_09-05-07"},
      {"My Portable (test)", "manual", "My-Portable-test_2025-03-01_09-05-07"},
      {"My Portable (test)", "pre_restore", "My-Portable-test_2025-03-01_09-05-07_before-restore"},
      {"  ** *", "manual", "REAPER_2025-03-01_09-05-07"},
      {"", "manual", "REAPER_2025-03-01_09-05-07"},
      {"a--b", "manual", "a-b_2025-03-01_09-05-07"},
      {"\xC3\x89t\xC3\xA9 2024", "manual", "t-2024_2025-03-01_09-05-07"},
      {std::string(60, 'x'), "manual", std::string(40, 'x') + "_2025-03-01_09-05-07"},
      {std::string(39, 'x') + " y", "manual", std::string(39, 'x') + "-_2025-03-01_09-05-07"},
      {"REAPER", "Pre_restore", "REAPER_2025-03-01_09-05-07"},
  };
  for (const auto& c : cases) EXPECT_EQ(backup_file_stem(c.label, t, c.kind), c.stem) << c.label;
}

TEST(BackupNames, StoredOrDeflatedByExtension) {
  const std::map<std::string, bool> stored = {
      {"Media/Take 1.WAV", true}, {"Song.FLAC", true},     {"cover.Jpeg", true}, {"zip", true},
      {"a.7z", true},             {"Data/notes.txt", false}, {"readme", false},    {"archive.tar.gz", false},
      {"x.mp4.lua", false},       {"dir.png/file", false}};
  for (const auto& [name, is_stored] : stored) EXPECT_EQ(entry_is_stored(name), is_stored) << name;
}

TEST(BackupNames, BackupNameCheck) {
  const std::map<std::string, bool> valid = {
      {"Backup.ZIP", true},   {".zip", true},          {"REAPER_2025-03-01_09-05-07.zip", true},
      {"a/b.zip", false},     {"a\\b.zip", false},      {"C:b.zip", false},
      {"b.zip.part", false},  {"", false},              {"b.zi", false},
      {"a\tb.zip", false},    {std::string("a\0b.zip", 7), false}, {"..", false}};
  for (const auto& [name, ok] : valid) EXPECT_EQ(check_backup_name(name), ok) << name;
}

TEST(BackupNames, BackupFolderFromSetting) {
  test::ScopedHome home;
  EXPECT_EQ(backups_dir("   "), app_data_dir() / "backups");
  EXPECT_EQ(backups_dir(""), app_data_dir() / "backups");
  EXPECT_EQ(backups_dir(" /srv/Backups "), fs::path("/srv/Backups"));
  EXPECT_EQ(archive_key(fs::path("/srv/Backups/") / "a.zip"), "/srv/Backups/a.zip");
}

// ---------------------------------------------------------------- writer

class BackupTest : public ::testing::Test {
 protected:
  test::ScopedHome home;
  test::TempDir dir;
  fs::path res = dir / "res";
  fs::path backups = dir / "backups";
  fs::path index = dir / "data" / "backups.json";
  CancelFlag cancel;
  Install install = test::backup_install(res);

  Result<BackupRow> backup(const BackupProgressFn& progress = {}) {
    return write_backup(install, backups, index, kBackupKindManual, progress, cancel);
  }
  Result<RestoreResult> restore(const std::string& name, bool trust = false,
                                const BackupProgressFn& progress = {}) {
    return restore_from_backup(install, backups, index, name, trust, progress, cancel);
  }
  std::set<std::string> names_in(const fs::path& folder) const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
    return names;
  }
  static void set_mtime(const fs::path& p, std::time_t t) {
    const timeval times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimes(p.c_str(), times), 0);
  }
};

TEST_F(BackupTest, ArchiveHoldsTheTreeSortedWithTimesModesAndManifestLast) {
  write_file(res / "reaper.ini", "[REAPER]\nx=1\n");
  write_file(res / "b.txt", "lower");
  write_file(res / "B.txt", "upper");
  write_file(res / "Scripts" / "a.lua", std::string(100000, 'l'));
  write_file(res / "Scripts" / "Orvenast" / "keep.txt", "kept below the top");
  write_file(res / "ORVENAST" / "journal" / "j.json", "{}");
  write_file(res / "Media" / "Take 1.WAV", "RIFF");
  write_file(res / "Scripts" / "half.zip.part", "left out");
  write_file(res / "reaper", "#!/bin/sh\n");
  write_file(dir / "outside" / "secret.txt", "never stored");
  fs::permissions(res / "reaper", fs::perms(0755));
  fs::create_symlink(res / "reaper.ini", res / "link.ini");
  fs::create_directory_symlink(dir / "outside", res / "linked-dir");
  ASSERT_EQ(::mkfifo((res / "pipe").c_str(), 0644), 0);
  set_mtime(res / "reaper.ini", 1740819907);  // 2025-03-01T09:05:07Z
  set_mtime(res / "b.txt", 0);
  set_mtime(res / "B.txt", 4354819200);  // 2108-01-01, past what the fields hold
  set_mtime(res / "reaper", 1740819906);
  for (auto p : {"Scripts/a.lua", "Scripts/Orvenast/keep.txt", "Media/Take 1.WAV"}) set_mtime(res / p, 1740819906);

  std::vector<BackupProgress> reports;
  auto row = backup([&](const BackupProgress& p) { reports.push_back(p); });
  ASSERT_TRUE(row) << row.error().message();
  const fs::path archive = backups / row->id;

  const std::string listing = test::python_listing(archive);
  const std::string expected =
      "B.txt 8 1980-01-01 00:00:00 0o100644 3 5 2048\n"
      "Media/Take 1.WAV 0 2025-03-01 09:05:06 0o100644 3 4 2048\n"
      "Scripts/Orvenast/keep.txt 8 2025-03-01 09:05:06 0o100644 3 18 2048\n"
      "Scripts/a.lua 8 2025-03-01 09:05:06 0o100644 3 100000 2048\n"
      "b.txt 8 1980-01-01 00:00:00 0o100644 3 5 2048\n"
      "reaper 8 2025-03-01 09:05:06 0o100755 3 10 2048\n"
      "reaper.ini 8 2025-03-01 09:05:06 0o100644 3 13 2048\n";
  ASSERT_TRUE(listing.starts_with(expected)) << listing;
  EXPECT_TRUE(listing.substr(expected.size()).starts_with("orvn-backup.json 8 1980-01-01 00:00:00 0o100644 3"))
      << listing;
  test::expect_readers_accept(archive);

  const auto manifest = read_backup_manifest(archive);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->kind, "manual");
  EXPECT_EQ(manifest->installId, "std");
  EXPECT_EQ(manifest->source, res.string());
  EXPECT_EQ(manifest->files, 7u);
  EXPECT_EQ(manifest->bytes, 5u + 4 + 18 + 100000 + 5 + 10 + 13);
  EXPECT_EQ(manifest->skipped, 0u);
  EXPECT_EQ(row->id, backup_file_stem("REAPER", manifest->created, "manual") + ".zip");
  EXPECT_EQ(row->files, 7u);
  EXPECT_TRUE(row->verified);
  EXPECT_EQ(row->size, fs::file_size(archive));

  ASSERT_EQ(reports.size(), 7u);
  EXPECT_EQ(reports.front(), (BackupProgress{1, 7, 5, manifest->bytes}));
  EXPECT_EQ(reports.back(), (BackupProgress{7, 7, manifest->bytes, manifest->bytes}));

  const BackupIndex stored = load_backup_index(index);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.begin()->first, archive.string());
  EXPECT_EQ(stored.begin()->second, (Known{row->size, *sha256_file_hex(archive)}));
  EXPECT_EQ(names_in(backups), (std::set<std::string>{row->id}));
}

TEST_F(BackupTest, OnlyTheWorkingFolderGivesTheManifestAlone) {
  write_file(res / "Orvenast" / "state.json", "{}");
  auto row = backup();
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->files, 0u);
  EXPECT_EQ(row->bytes, 0u);
  EXPECT_EQ(row->skipped, 0u);
  const std::string listing = test::python_listing(backups / row->id);
  EXPECT_TRUE(listing.starts_with("orvn-backup.json 8 ")) << listing;
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 1);
}

TEST_F(BackupTest, BackupFolderInsideTheResourceFolderIsLeftOut) {
  backups = res / "Backups";
  write_file(res / "Other" / "kept.zip", "PK");
  write_file(res / "a.txt", "a");
  ASSERT_TRUE(backup());
  auto second = backup();
  ASSERT_TRUE(second) << second.error().message();
  const std::string listing = test::python_listing(backups / second->id);
  EXPECT_EQ(listing.find("Backups/"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Other/kept.zip 0 "), std::string::npos) << listing;
  EXPECT_EQ(second->files, 2u);
}

TEST_F(BackupTest, TakenNamesAndLeftOverPartFilesMoveToTheNextCounter) {
  write_file(res / "a.txt", "a");
  // Whatever second the backup lands in, its plain name has a left-over ".part".
  const auto now = std::chrono::system_clock::now();
  std::vector<fs::path> parts;
  for (int s = 0; s < 3; ++s) {
    const std::string created = format_rfc3339_utc(now + std::chrono::seconds(s));
    parts.push_back(backups / (backup_file_stem("REAPER", created, "manual") + ".zip.part"));
    write_file(parts.back(), "");
  }
  auto row = backup();
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_TRUE(row->id.ends_with("-2.zip")) << row->id;
  for (const auto& p : parts) EXPECT_TRUE(fs::exists(p));
  for (const auto& p : parts) fs::remove(p);

  auto first = backup();
  auto again = backup();
  ASSERT_TRUE(first && again);
  const std::set<std::string> ids = {row->id, first->id, again->id};
  EXPECT_EQ(ids.size(), 3u);
  if (row->created == first->created && first->created == again->created) {
    const std::string stem = backup_file_stem("REAPER", row->created, "manual");
    EXPECT_EQ(ids, (std::set<std::string>{stem + ".zip", stem + "-2.zip", stem + "-3.zip"}));
  }
}

TEST_F(BackupTest, CancelStopsBetweenFilesAndLeavesNothing) {
  for (int i = 0; i < 5; ++i) write_file(res / fmt::format("f{}.txt", i), std::string(1000, 'x'));
  const auto index_before = fs::exists(index);
  struct Case {
    std::uint64_t cancel_after;  // progress reports before the flag is set; 0: set before the call
  };
  for (const Case c : {Case{0}, Case{1}, Case{4}}) {
    cancel.clear();
    if (c.cancel_after == 0) cancel.set();
    auto row = backup([&](const BackupProgress& p) {
      if (p.done == c.cancel_after) cancel.set();
    });
    ASSERT_FALSE(row) << c.cancel_after;
    EXPECT_EQ(row.error().message(), "cancelled: cancelled");
    EXPECT_EQ(names_in(backups), std::set<std::string>{}) << c.cancel_after;
    EXPECT_EQ(fs::exists(index), index_before);
  }
  // A cancel during the last file is not noticed.
  cancel.clear();
  auto row = backup([&](const BackupProgress& p) {
    if (p.done == 5) cancel.set();
  });
  EXPECT_TRUE(row);
}

TEST_F(BackupTest, FileThatCannotBeOpenedIsSkippedAndStillCountsAsLookedAt) {
  // The workers open files no further than a bounded window (at most 1,024
  // files) ahead of the one being written, so while the first is reported
  // the last has not been opened yet.
  constexpr std::uint64_t kFiles = 1100;
  for (std::uint64_t i = 0; i < kFiles; ++i) write_file(res / fmt::format("f{:04}.txt", i), "x");
  const fs::path last = res / fmt::format("f{:04}.txt", kFiles - 1);
  std::vector<BackupProgress> reports;
  auto row = backup([&](const BackupProgress& p) {
    if (p.done == 1) fs::remove(last);
    reports.push_back(p);
  });
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->files, kFiles - 1);
  EXPECT_EQ(row->skipped, 1u);
  ASSERT_EQ(reports.size(), kFiles);
  EXPECT_EQ(reports.back(), (BackupProgress{kFiles, kFiles, kFiles, kFiles}));
}

TEST_F(BackupTest, RefusesAMissingResourceFolderAndAnUncreatableBackupFolder) {
  auto missing = backup();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found: folder " + res.string());
  write_file(res / "a.txt", "a");
  write_file(dir / "file", "");
  backups = dir / "file" / "backups";
  auto blocked = backup();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(blocked.error().message().starts_with("io " + backups.string() + ": ")) << blocked.error().message();
}

// The archive is written unnamed; a write it cannot make names the file it
// was to become, as every other io error names its file.
TEST_F(BackupTest, AFullDiskNamesTheArchiveAndLeavesNothing) {
  write_file(res / "a.txt", "a");
  std::optional<test::InjectedFileFaults> full(test::FileFaults{.write = ENOSPC});
  auto refused = backup();
  full.reset();
  ASSERT_FALSE(refused);
  const std::string message = refused.error().message();
  const std::string prefix = fmt::format("io {}/", display_path(backups));
  const std::string suffix = ".zip: No space left on device (os error 28)";
  EXPECT_TRUE(message.starts_with(prefix) && message.ends_with(suffix)) << message;
  EXPECT_GT(message.size(), prefix.size() + suffix.size()) << message;
  EXPECT_EQ(names_in(backups), std::set<std::string>{});
}

// ---------------------------------------------------------------- index, listing, deletion

TEST_F(BackupTest, ListingShowsThisInstallationsBackupsNewestFirst) {
  write_file(res / "a.txt", "a");
  auto one = backup();
  auto two = backup();
  ASSERT_TRUE(one && two);
  Install other = test::backup_install(res, "other", "Other");
  ASSERT_TRUE(write_backup(other, backups, index, kBackupKindManual, {}, cancel));
  test::craft_archive(backups / "format2.zip", {}, [] {
    auto m = test::crafted_manifest("std");
    m.format = 2;
    return m;
  }());
  test::craft_archive(backups / "foreign-copy.zip", {}, test::crafted_manifest("std"));
  write_file(backups / "notzip.zip", "not a zip");
  fs::create_directory(backups / "folder.zip");
  ASSERT_EQ(::mkfifo((backups / "pipe.zip").c_str(), 0644), 0);
  test::run_command("cd " + test::shell_quote(res.native()) + " && zip -q " + test::shell_quote((backups / "plain.zip").native()) + " a.txt");

  const auto rows = scan_backups(backups, index, "std");
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  std::vector<std::string> expected = {one->id, two->id};
  std::sort(expected.begin(), expected.end(), [&](const std::string& a, const std::string& b) {
    const auto& ra = a == one->id ? *one : *two;
    const auto& rb = b == one->id ? *one : *two;
    return ra.created != rb.created ? ra.created > rb.created : a > b;
  });
  expected.push_back("foreign-copy.zip");  // its created text is older
  EXPECT_EQ(ids, expected);
  EXPECT_TRUE(rows[0].verified && rows[1].verified);
  EXPECT_FALSE(rows[2].verified) << "not in the index";
  EXPECT_TRUE(scan_backups(dir / "nowhere", index, "std").empty());

  // A damaged index: nothing verified; the next backup keeps it aside.
  write_file(index, "{ damaged");
  for (const auto& r : scan_backups(backups, index, "std")) EXPECT_FALSE(r.verified) << r.id;
  auto three = backup();
  ASSERT_TRUE(three);
  EXPECT_EQ(load_backup_index(index).size(), 1u);
  bool kept_aside = false;
  for (const auto& name : names_in(index.parent_path())) kept_aside |= name.starts_with("backups.json.corrupt-");
  EXPECT_TRUE(kept_aside);
}

TEST_F(BackupTest, ArchiveChangedInPlaceShowsVerifiedButDoesNotRestore) {
  write_file(res / "take.wav", "RIFF-original-audio");
  auto row = backup();
  ASSERT_TRUE(row);
  std::string bytes = read_file(backups / row->id);
  const auto at = bytes.find("original");
  ASSERT_NE(at, std::string::npos) << "stored, so its bytes stand in the archive";
  bytes[at] = 'O';
  write_file(backups / row->id, bytes);
  const auto rows = scan_backups(backups, index, "std");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].verified) << "only the size is compared when listing";
  auto restored = restore(row->id, true);
  ASSERT_FALSE(restored);
  EXPECT_TRUE(restored.error().message().find("checksum mismatch") != std::string::npos);
}

TEST_F(BackupTest, DeletionRemovesOnlyThisInstallationsBackups) {
  write_file(res / "a.txt", "a");
  auto own = backup();
  ASSERT_TRUE(own);
  Install other = test::backup_install(res, "other", "Other");
  auto theirs = write_backup(other, backups, index, kBackupKindManual, {}, cancel);
  ASSERT_TRUE(theirs);
  write_file(backups / "junk.zip", "junk");
  ASSERT_EQ(::mkfifo((backups / "pipe.zip").c_str(), 0644), 0);
  struct Case {
    std::string name;
    std::string message;
  };
  const std::vector<Case> refusals = {
      {"../x.zip", "unsupported: invalid backup name"},
      {"x.txt", "unsupported: invalid backup name"},
      {theirs->id, "not found: backup " + theirs->id},
      {"junk.zip", "not found: backup junk.zip"},
      {"pipe.zip", "not found: backup pipe.zip"},
      {"absent.zip", "not found: backup absent.zip"},
  };
  for (const auto& c : refusals) {
    auto r = delete_backup_archive(backups, index, "std", c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_TRUE(fs::exists(backups / theirs->id));
  EXPECT_TRUE(fs::exists(backups / "junk.zip"));

  ASSERT_TRUE(delete_backup_archive(backups, index, "std", own->id));
  EXPECT_FALSE(fs::exists(backups / own->id));
  EXPECT_EQ(load_backup_index(index).count((backups / own->id).string()), 0u);
  EXPECT_EQ(load_backup_index(index).count((backups / theirs->id).string()), 1u);

  // An archive the index does not list goes, and the index file is not rewritten.
  test::craft_archive(backups / "copied.zip", {}, test::crafted_manifest("std"));
  const auto before = fs::last_write_time(index);
  const std::string index_bytes = read_file(index);
  ASSERT_TRUE(delete_backup_archive(backups, index, "std", "copied.zip"));
  EXPECT_FALSE(fs::exists(backups / "copied.zip"));
  EXPECT_EQ(read_file(index), index_bytes);
  EXPECT_EQ(fs::last_write_time(index), before);
}

TEST_F(BackupTest, DeletionDuringABackupKeepsBothChanges) {
  write_file(res / "a.txt", "a");
  write_file(res / "b.txt", "b");
  auto first = backup();
  ASSERT_TRUE(first);
  std::thread deleter;
  auto second = backup([&](const BackupProgress& p) {
    if (p.done == 1) deleter = std::thread([&] { EXPECT_TRUE(delete_backup_archive(backups, index, "std", first->id)); });
  });
  deleter.join();
  ASSERT_TRUE(second);
  const BackupIndex stored = load_backup_index(index);
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.count((backups / second->id).string()), 1u);
}

TEST_F(BackupTest, ProcessesBackingUpAtOnceKeepEveryArchiveInTheIndex) {
  write_file(res / "reaper.ini", "[REAPER]\n");
  write_file(res / "Scripts" / "a.lua", "print(1)");
  constexpr int kProcesses = 3;
  constexpr int kRounds = 10;
  EXPECT_TRUE(test::run_in_processes_at_once(kProcesses, [&](int) {
    for (int round = 0; round < kRounds; ++round) {
      if (auto row = backup(); !row) {
        std::fprintf(stderr, "backup failed: %s\n", row.error().message().c_str());
        return 1;
      }
    }
    return 0;
  }));
  const std::size_t made = kProcesses * kRounds;
  EXPECT_EQ(names_in(backups).size(), made);
  EXPECT_EQ(load_backup_index(index).size(), made);
  const auto rows = scan_backups(backups, index, "std");
  ASSERT_EQ(rows.size(), made);
  for (const BackupRow& row : rows) {
    EXPECT_TRUE(row.verified) << row.id;
    write_file(res / "Scripts" / "a.lua", "changed");
    auto restored = restore(row.id);
    ASSERT_TRUE(restored) << row.id << ": " << restored.error().message();
    EXPECT_EQ(read_file(res / "Scripts" / "a.lua"), "print(1)") << row.id;
  }
}

// ---------------------------------------------------------------- restore

TEST_F(BackupTest, RestoreBringsBackContentAndModesAndMakesASafetyBackupFirst) {
  write_file(res / "reaper.ini", "[REAPER]\nold=1\n");
  write_file(res / "Scripts" / "a.lua", "print(1)");
  write_file(res / "reaper", "#!/bin/sh\n");
  fs::permissions(res / "reaper", fs::perms(0755));
  auto row = backup();
  ASSERT_TRUE(row);

  write_file(res / "reaper.ini", "[REAPER]\nnew=2\n");
  fs::remove(res / "Scripts" / "a.lua");
  fs::permissions(res / "reaper", fs::perms(0644));
  write_file(res / "added.txt", "stays");
  std::vector<BackupProgress> reports;
  auto result = restore(row->id, false, [&](const BackupProgress& p) { reports.push_back(p); });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->restored, 3u);
  EXPECT_TRUE(result->failed.empty());
  EXPECT_EQ(read_file(res / "reaper.ini"), "[REAPER]\nold=1\n");
  EXPECT_EQ(read_file(res / "Scripts" / "a.lua"), "print(1)");
  EXPECT_EQ(read_file(res / "added.txt"), "stays");
  EXPECT_EQ(fs::status(res / "reaper").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(result->safety.kind, "pre_restore");
  EXPECT_TRUE(result->safety.id.ends_with("_before-restore.zip")) << result->safety.id;
  EXPECT_TRUE(result->safety.verified);
  ASSERT_FALSE(reports.empty());
  ASSERT_EQ(reports.size(), 4u) << "three files and the manifest";
  EXPECT_EQ(reports.back(), (BackupProgress{4, 4, 0, 0}));
  EXPECT_EQ(scan_backups(backups, index, "std").size(), 2u);
  // No temporary file and no working copy is left.
  for (const auto& e : fs::recursive_directory_iterator(res)) {
    EXPECT_EQ(e.path().filename().string().find(".orvn-"), std::string::npos) << e.path();
  }
  EXPECT_EQ(names_in(dir / "data" / "restore-tmp"), std::set<std::string>{"staging.lock"});
}

TEST_F(BackupTest, ScriptNamesWithColonsRoundTrip) {
  const std::string name = "Scripts/ReaTeam Scripts/Time/Timer (hh:mm:ss.sss).lua";
  write_file(res / name, "-- @version 1.0");
  auto row = backup();
  ASSERT_TRUE(row);
  fs::remove(res / name);
  auto result = restore(row->id);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->failed.empty()) << result->failed.front();
  EXPECT_EQ(read_file(res / name), "-- @version 1.0");
}

// Whatever bytes a Linux name holds, it comes back to the very file it was
// read from: a '\\' is part of the name, and bytes that are not UTF-8 stay.
TEST_F(BackupTest, AnyLinuxFileNameComesBackExactly) {
  const std::vector<std::string> names = {
      "Scripts/back\\slash.lua",
      "Scripts/Caf\xE9.lua",      // Latin-1
      "Scripts/Caf\xC3\xA9.lua",  // the same name in UTF-8
      "\\lead and trail\\",
      "dir\\with\\backslashes/x.lua",
      "Caf\xE9/inner.txt",
      "\xFF\xFE.bin",
      std::string(255, 'L'),  // the longest name allowed
      "Data/" + std::string(255, 'd'),
  };
  for (std::size_t i = 0; i < names.size(); ++i) write_file(res / names[i], fmt::format("original {}", i));
  auto row = backup();
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->files, names.size());
  EXPECT_EQ(row->skipped, 0u);
  const fs::path archive = backups / row->id;
  test::expect_readers_accept(archive);
  // Each name stands as its bytes, flagged UTF-8 only when it is.
  std::map<std::string, bool> flagged;
  for (const auto& record : test::central_records(read_file(archive))) flagged[record.name] = record.flags & 0x800;
  for (const auto& name : names) {
    ASSERT_EQ(flagged.count(name), 1u) << name;
    EXPECT_EQ(flagged[name], is_valid_utf8(name)) << name;
  }

  for (const auto& name : names) write_file(res / name, "changed");
  auto result = restore(row->id);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->restored, names.size());
  EXPECT_EQ(result->failed, std::vector<std::string>{});
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(read_file(res / names[i]), fmt::format("original {}", i)) << names[i];
  }
  std::set<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(res)) {
    if (e.is_regular_file()) found.insert(e.path().native().substr(res.native().size() + 1));
  }
  EXPECT_EQ(found, std::set<std::string>(names.begin(), names.end())) << "no file beside the originals";
}

// Files named as the restore's temporary files once were, in the archive
// or made after the backup, are the user's: each stays as it is.
TEST_F(BackupTest, FilesNamedLikeTemporariesStayTheUsers) {
  write_file(res / "z.orvn-restore", "the user's z");
  write_file(res / "z.txt", "z");
  write_file(res / "b.txt", "b");
  auto row = backup();
  ASSERT_TRUE(row) << row.error().message();
  write_file(res / "b.orvn-restore", "the user's b, made after the backup");
  write_file(res / "b.txt", "changed");
  write_file(res / "z.txt", "changed");
  auto result = restore(row->id);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->restored, 3u);
  EXPECT_EQ(result->failed, std::vector<std::string>{});
  const std::map<std::string, std::string> expected = {
      {"b.orvn-restore", "the user's b, made after the backup"},
      {"b.txt", "b"},
      {"z.orvn-restore", "the user's z"},
      {"z.txt", "z"}};
  std::map<std::string, std::string> found;
  for (const auto& e : fs::directory_iterator(res)) {
    if (e.is_regular_file()) found[e.path().filename().string()] = read_file(e.path());
  }
  EXPECT_EQ(found, expected);
}

// A name the restore could not bring back is not stored: it counts as
// skipped, and the rest of the folder is backed up and restored.
TEST_F(BackupTest, NamesThatCouldNotComeBackAreSkipped) {
  write_file(res / "a.txt", "a");
  const std::vector<std::string> unstorable = {
      "orvn-backup.json",           // the manifest's own name
      "Effects/CON.jsfx",           // a device on Windows, where such folders are copied
      "Scripts/line\nbreak.lua",   // a control character
      "C:drive.txt",                // a drive on Windows
  };
  for (const auto& name : unstorable) write_file(res / name, "x");
  std::vector<BackupProgress> reports;
  auto row = backup([&](const BackupProgress& p) { reports.push_back(p); });
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->files, 1u);
  EXPECT_EQ(row->skipped, unstorable.size());
  EXPECT_EQ(read_backup_manifest(backups / row->id)->skipped, unstorable.size());
  EXPECT_EQ(reports, (std::vector<BackupProgress>{{1, 1, 1, 1}}));
  std::vector<std::string> stored;
  for (const auto& record : test::central_records(read_file(backups / row->id))) stored.push_back(record.name);
  EXPECT_EQ(stored, (std::vector<std::string>{"a.txt", std::string(kBackupManifestEntry)}));

  write_file(res / "a.txt", "changed");
  auto result = restore(row->id);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->restored, 1u);
  EXPECT_EQ(read_file(res / "a.txt"), "a");
  for (const auto& name : unstorable) EXPECT_EQ(read_file(res / name), "x") << name;
}

TEST_F(BackupTest, RestoreRefusesBeforeAnyChange) {
  write_file(res / "a.txt", "a");
  auto row = backup();
  ASSERT_TRUE(row);
  const std::string archive_bytes = read_file(backups / row->id);
  test::craft_archive(backups / "foreign.zip", {{.name = "a.txt", .data = "foreign"}},
                      test::crafted_manifest("std"));
  test::craft_archive(backups / "theirs.zip", {}, test::crafted_manifest("other"));
  write_file(backups / "junk.zip", "junk");
  // A copy the index lists, changed in one byte of its stored data.
  std::string changed = archive_bytes;
  changed[40] ^= 0x01;
  write_file(backups / "changed.zip", changed);
  ASSERT_TRUE(change_backup_index(index, [&](BackupIndex& idx) {
    idx[(backups / "changed.zip").string()] = idx.at((backups / row->id).string());
    return true;
  }));

  struct Case {
    std::string name;
    bool trust;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a/b.zip", true, "unsupported: invalid backup name"},
      {"absent.zip", true, "not found: backup absent.zip"},
      {"junk.zip", true, "not found: backup junk.zip"},
      {"theirs.zip", true, "unsupported: this backup belongs to another installation"},
      {"foreign.zip", false,
       "unsupported: this archive was not made by this manager on this computer; confirm that you "
       "trust it to restore it"},
      {"changed.zip", true,
       "unsupported: this backup file was changed after the manager made it (checksum mismatch); it is "
       "not restored"},
  };
  const auto before = names_in(backups);
  for (const auto& c : cases) {
    auto r = restore(c.name, c.trust);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(names_in(backups), before) << "no safety backup was made";
  EXPECT_EQ(read_file(res / "a.txt"), "a");

  // The trusted foreign archive restores; so does an index digest in upper case.
  auto trusted = restore("foreign.zip", true);
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(read_file(res / "a.txt"), "foreign");
  ASSERT_TRUE(change_backup_index(index, [&](BackupIndex& idx) {
    auto& known = idx.at((backups / row->id).string());
    std::transform(known.sha256.begin(), known.sha256.end(), known.sha256.begin(), ::toupper);
    return true;
  }));
  ASSERT_TRUE(restore(row->id));
  EXPECT_EQ(read_file(res / "a.txt"), "a");
}

TEST_F(BackupTest, HostileEntriesAreRefusedAndNothingOutsideIsWritten) {
  write_file(res / "keep.txt", "keep");
  write_file(dir / "outside" / "victim.txt", "victim");
  fs::create_directory_symlink(dir / "outside", res / "Linked");
  fs::create_symlink(dir / "outside" / "victim.txt", res / "victim.txt");
  fs::create_symlink(dir / "outside" / "victim.txt", res / "ok.orvn-restore");
  fs::create_directories(res / "Folder.ini");
  const std::string big(8 * 1024 * 1024, '\0');
  test::craft_archive(backups / "hostile.zip",
                      {{.name = "../x", .data = "x"},
                       {.name = "/abs.txt", .data = "x"},
                       {.name = "C:/x.ini", .data = "x"},
                       {.name = "Scripts/../../x.ini", .data = "x"},
                       {.name = "Scripts\\..\\..\\y.ini", .data = "x", .windows = true},
                       {.name = "Effects/CON.jsfx", .data = "x"},
                       {.name = "Orvenast/journal/x.json", .data = "{}"},
                       {.name = "./orvenAST/state.json", .data = "{}"},
                       {.name = "link", .data = "/etc/passwd", .mode = 0120777},
                       {.name = "device", .data = "", .mode = 0020644},
                       {.name = "Linked/victim.txt", .data = "x"},
                       {.name = "victim.txt", .data = "x"},
                       {.name = "Folder.ini", .data = "x"},
                       {.name = "lying.bin", .data = big, .declared = 1024},
                       {.name = "Scripts/", .data = ""},
                       {.name = "ok", .data = "fine", .mode = 0100700},
                       {.name = "Win\\style.txt", .data = "win", .windows = true},
                       {.name = "Unix\\..\\..\\z.ini", .data = "unix"}},
                      test::crafted_manifest("std"));
  const std::string outside_before = read_file(dir / "outside" / "victim.txt");
  std::vector<BackupProgress> reports;
  auto result = restore("hostile.zip", true, [&](const BackupProgress& p) { reports.push_back(p); });
  ASSERT_TRUE(result) << result.error().message();
  const std::vector<std::string> expected = {
      "../x: unsafe path",
      "/abs.txt: unsafe path",
      "C:/x.ini: unsafe path",
      "Scripts/../../x.ini: unsafe path",
      "Scripts\\..\\..\\y.ini: unsafe path",
      "Effects/CON.jsfx: unsafe path",
      "Orvenast/journal/x.json: unsafe path",
      "./orvenAST/state.json: unsafe path",
      "link: not a regular file",
      "device: not a regular file",
      "Linked/victim.txt: path crosses a link",
      "victim.txt: path crosses a link",
      "Folder.ini: Is a directory",
      "lying.bin: entry holds more data than it declares",
  };
  EXPECT_EQ(result->failed, expected);
  EXPECT_EQ(result->restored, 3u);
  EXPECT_EQ(read_file(res / "ok"), "fine");
  EXPECT_EQ(fs::status(res / "ok").permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(read_file(res / "Win" / "style.txt"), "win");
  // Made on Unix, a '\\' is part of the file's name, which stays in the folder.
  EXPECT_EQ(read_file(res / "Unix\\..\\..\\z.ini"), "unix");
  EXPECT_FALSE(fs::exists(dir / "z.ini"));
  EXPECT_EQ(read_file(dir / "outside" / "victim.txt"), outside_before);
  EXPECT_FALSE(fs::exists(res / "lying.bin"));
  for (const std::string& name : names_in(res)) {
    EXPECT_TRUE(name.find(".orvn-") == std::string::npos || name == "ok.orvn-restore") << "left: " << name;
  }
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(res / "ok.orvn-restore"))) << "not the restore's to remove";
  EXPECT_FALSE(fs::exists(res / "Orvenast"));
  EXPECT_FALSE(fs::exists(dir / "x"));
  EXPECT_FALSE(fs::exists(dir / "x.ini"));
  EXPECT_FALSE(fs::exists(dir / "y.ini"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(res / "victim.txt")));
  // Every entry was looked at, the manifest too.
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), (BackupProgress{19, 19, 0, 0}));
}

TEST_F(BackupTest, RestoreWhileThisInstallationsReaperRunsIsRefused) {
  if (!fs::exists("/bin/sleep")) GTEST_SKIP() << "no /bin/sleep to copy";
  write_file(res / "a.txt", "a");
  auto row = backup();
  ASSERT_TRUE(row);
  install.program_dir = dir / "REAPER";
  test::FakeReaper running(*install.program_dir);
  ASSERT_GT(running.pid(), 0u);
  auto refused = restore(row->id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), fmt::format("REAPER is running (pid {}); close it first", running.pid()));
  EXPECT_EQ(names_in(backups), std::set<std::string>{row->id}) << "no safety backup";
  // Without a program folder nothing is checked.
  install.program_dir.reset();
  EXPECT_TRUE(restore(row->id));
}

// Calls `action` once, when the program's next rename through the file-call
// seam is made: the backup index saved as the safety backup ends.
class OnNextRename {
 public:
  explicit OnNextRename(std::function<void()> action) : guard_(calls(std::move(action))) {}

 private:
  static inline std::function<void()> action_;
  static FileCalls calls(std::function<void()> action) {
    action_ = std::move(action);
    FileCalls calls = system_file_calls();
    calls.rename = [](const char* from, const char* to, unsigned flags) {
      if (auto act = std::exchange(action_, nullptr)) act();
      return system_file_calls().rename(from, to, flags);
    };
    return calls;
  }
  ScopedFileCalls guard_;
};

TEST_F(BackupTest, ReaperStartedDuringTheSafetyBackupIsRefusedBeforeTheFirstEntry) {
  if (!fs::exists("/bin/sleep")) GTEST_SKIP() << "no /bin/sleep to copy";
  write_file(res / "reaper.ini", "[REAPER]\nbackup=1\n");
  auto row = backup();
  ASSERT_TRUE(row);
  write_file(res / "reaper.ini", "[REAPER]\nlater=1\n");
  install.program_dir = dir / "REAPER";
  std::optional<test::FakeReaper> running;
  OnNextRename start([&] { running.emplace(*install.program_dir); });
  auto refused = restore(row->id);
  ASSERT_TRUE(running && running->pid() > 0) << "REAPER was started during the safety backup";
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), fmt::format("REAPER is running (pid {}); close it first", running->pid()));
  EXPECT_EQ(read_file(res / "reaper.ini"), "[REAPER]\nlater=1\n") << "nothing restored";
  // The safety backup stays, listed.
  const auto rows = scan_backups(backups, index, install.id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(std::ranges::any_of(rows, [](const BackupRow& r) { return r.kind == "pre_restore" && r.verified; }));
}

TEST_F(BackupTest, RestoreCancelBeforeOrDuringTheWrites) {
  write_file(res / "a.txt", "a");
  write_file(res / "b.txt", "b");
  auto row = backup();
  ASSERT_TRUE(row);
  write_file(res / "a.txt", "changed");
  write_file(res / "b.txt", "changed");
  cancel.set();  // the safety backup stops first
  auto early = restore(row->id);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "cancelled: cancelled");
  EXPECT_EQ(read_file(res / "a.txt"), "changed");
  EXPECT_EQ(names_in(backups).size(), 1u);

  cancel.clear();
  auto late = restore(row->id, false, [&](const BackupProgress&) { cancel.set(); });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "cancelled: cancelled");
  EXPECT_EQ(read_file(res / "a.txt"), "a");
  EXPECT_EQ(read_file(res / "b.txt"), "changed");
}

TEST(BackupRestoreSpace, DeclaredSizesAboveTheFreeSpaceAreRefused) {
  test::expect_free_space_seam(64u << 20);
}

// One deflated local entry of `size` zeros with `copies` central records all
// pointing at it, each declaring the honest size: together far more than any
// disk holds. A manifest naming the installation makes it look like a backup.
// With `rename`, each central record carries a name of its own.
void write_overlapping_bomb(const fs::path& path, std::size_t size, std::size_t copies, bool rename) {
  struct Local {
    std::string name;
    std::string data;     // as stored
    std::uint64_t size;   // uncompressed
    std::uint32_t crc;
    std::uint16_t method;
    std::size_t offset = 0;
  };
  const std::string zeros(size, '\0');
  const std::string manifest = json::to_pretty(test::crafted_manifest("std"));
  std::vector<Local> locals = {
      {"b", test::raw_deflate(zeros), size,
       static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(zeros.data()), size)), 8},
      {std::string(kBackupManifestEntry), manifest, manifest.size(),
       static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(manifest.data()), manifest.size())), 0}};
  std::string out;
  auto put = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto header = [&](const Local& l, bool central) {
    put(central ? 0x02014b50 : 0x04034b50, 4);
    if (central) put(0x0314, 2);
    put(20, 2), put(0, 2), put(l.method, 2), put(0x00210000, 4), put(l.crc, 4);
    put(l.data.size(), 4), put(l.size, 4), put(l.name.size(), 2), put(0, 2);
    if (central) put(0, 2), put(0, 2), put(0, 2), put(0100644u << 16, 4), put(l.offset, 4);
    out += l.name;
  };
  for (Local& l : locals) {
    l.offset = out.size();
    header(l, false);
    out += l.data;
  }
  const std::size_t central_offset = out.size();
  for (std::size_t i = 0; i < copies; ++i) {
    Local copy = locals[0];
    if (rename) copy.name = fmt::format("{:05}", i);
    header(copy, true);
  }
  header(locals[1], true);
  const std::size_t central_size = out.size() - central_offset;
  put(0x06054b50, 4), put(0, 2), put(0, 2), put(copies + 1, 2), put(copies + 1, 2);
  put(central_size, 4), put(central_offset, 4), put(0, 2);
  write_file(path, out);
}

TEST_F(BackupTest, OverlappingBombIsRefusedBeforeTheSafetyBackup) {
  write_file(res / "a.txt", "a");
  for (const bool rename : {false, true}) {
    write_overlapping_bomb(backups / "bomb.zip", 64u << 20, 60000, rename);
    auto refused = restore("bomb.zip", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              rename ? "parse zip: Zip archive inconsistent" : "parse zip: File already exists");
  }
  EXPECT_EQ(names_in(backups), std::set<std::string>{"bomb.zip"});
  EXPECT_EQ(names_in(res), std::set<std::string>{"a.txt"});
}

TEST_F(BackupTest, KilledBackupLeavesNothingAndTheNextTakesThePlainName) {
  for (int i = 0; i < 400; ++i) write_file(res / fmt::format("d{}/f{}.lua", i % 20, i), std::string(20000, 'a' + i % 26));
  write_file(res / "reaper.ini", "x");
  ASSERT_TRUE(change_backup_index(index, [](BackupIndex& idx) {
    idx["/elsewhere/x.zip"] = Known{1, "ab"};
    return true;
  }));
  const std::string index_before = read_file(index);
  ASSERT_TRUE(run_killed_in_child([&](const std::function<void()>& kill_here) {
    (void)backup([&](const BackupProgress& p) {
      if (p.done == 200) kill_here();
    });
  }));
  EXPECT_EQ(names_in(backups), std::set<std::string>{});
  EXPECT_EQ(read_file(index), index_before);
  auto next = backup();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->id, backup_file_stem("REAPER", next->created, "manual") + ".zip");
}

TEST_F(BackupTest, AnIndexThatCannotBeReadRefusesTheBackupBeforeTheArchive) {
  write_file(res / "a.txt", "a");
  const std::map<std::string, std::function<void()>> shapes = {
      {"Is a directory (os error 21)", [&] { fs::create_directories(index); }},
      {"not a regular file", [&] { ASSERT_EQ(::mkfifo(index.c_str(), 0644), 0); }},
  };
  for (const auto& [reason, make] : shapes) {
    fs::remove_all(index);
    make();
    auto refused = backup();
    ASSERT_FALSE(refused) << reason;
    EXPECT_EQ(refused.error().message(), "io " + index.string() + ": " + reason);
    EXPECT_EQ(names_in(backups), std::set<std::string>{}) << reason;
  }
}

// ---------------------------------------------------------------- registry

constexpr int kRegistryRows = 40;
// A write of many pages through a cache of two, so SQLite spills them into
// the file long before the commit, keeping the pages they replace in the
// journal; the write lock is held from the start.
constexpr const char* kSpillingWrite =
    "PRAGMA cache_size = 2; BEGIN EXCLUSIVE; DELETE FROM t; "
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
    "INSERT INTO t SELECT randomblob(3000) FROM n;";

void make_registry(const fs::path& db) {
  fs::create_directories(db.parent_path());
  auto c = sql::Connection::open(db.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->exec(fmt::format("CREATE TABLE t(x BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                                  "SELECT i + 1 FROM n WHERE i < {}) INSERT INTO t SELECT randomblob(3000) FROM n;",
                                  kRegistryRows)
                          .c_str()));
}

// What SQLite reads in these bytes as a database file of its own: its
// integrity check and its row count, or the failure.
std::string registry_reading(const std::string& bytes, const fs::path& scratch) {
  write_file(scratch, bytes);
  auto c = sql::Connection::open(scratch.string(), SQLITE_OPEN_READONLY);
  if (!c) return c.error().text;
  std::string out;
  for (const char* query : {"PRAGMA integrity_check", "SELECT count(*) FROM t"}) {
    auto statement = c->prepare(query);
    if (!statement) return statement.error().text;
    auto row = statement->step();
    if (!row) return row.error().text;
    out += (out.empty() ? "" : ", ") + statement->text(0);
  }
  return out;
}

// An entry's bytes as libzip reads them; nothing when there is no such entry.
std::optional<std::string> archive_entry(const fs::path& archive, const std::string& name) {
  int error = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (z == nullptr) return std::nullopt;
  std::optional<std::string> data;
  zip_stat_t st;
  zip_file_t* entry = zip_stat(z, name.c_str(), ZIP_FL_ENC_RAW, &st) == 0 ? zip_fopen(z, name.c_str(), ZIP_FL_ENC_RAW) : nullptr;
  if (entry != nullptr) {
    data.emplace(st.size, '\0');
    if (zip_fread(entry, data->data(), st.size) != static_cast<zip_int64_t>(st.size)) data.reset();
    zip_fclose(entry);
  }
  zip_discard(z);
  return data;
}

// Rows committed in write-ahead mode and left in the log: its writer keeps
// the registry open and never checkpoints.
constexpr const char* kLoggedWrite =
    "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
    "INSERT INTO t SELECT randomblob(3000) FROM t LIMIT 10;";

// Another program with its own connection to a database, opened when it
// starts and kept across whatever the test does meanwhile, that runs the
// statements it is told to, one call at a time.
class SqlPeer {
 public:
  explicit SqlPeer(const fs::path& db) {
    int to[2];
    int from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to[1]);
      ::close(from[0]);
      serve(db, to[0], from[1]);
    }
    ::close(to[0]);
    ::close(from[1]);
    to_ = to[1];
    from_ = from[0];
  }
  SqlPeer(const SqlPeer&) = delete;
  SqlPeer& operator=(const SqlPeer&) = delete;
  ~SqlPeer() {
    kill();
    ::close(to_);
    ::close(from_);
  }
  // The rows of what `sql` ran, a line each with its columns joined by "|";
  // "done" for none; SQLite's text of a failure.
  std::string run(const std::string& sql) { return ask(sql).text; }
  // Whether `sql` ran without a failure (a write begun stays so until the
  // peer is told more, or killed).
  bool ran(const std::string& sql) { return ask(sql).ok; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  [[noreturn]] static void serve(const fs::path& db, int in, int out) {
    sqlite3* c = nullptr;
    if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) ::_exit(1);
    while (const auto sql = receive(in)) {
      std::string rows;
      const auto row = [](void* text, int n, char** values, char**) {
        auto& lines = *static_cast<std::string*>(text);
        if (!lines.empty()) lines += "\n";
        for (int i = 0; i < n; ++i) {
          if (i > 0) lines += '|';
          lines += values[i] ? values[i] : "";
        }
        return 0;
      };
      const int rc = sqlite3_exec(c, sql->c_str(), row, &rows, nullptr);
      std::string answer = rc != SQLITE_OK ? "-" : "+";
      answer += rc != SQLITE_OK ? sqlite3_errmsg(c) : rows.empty() ? "done" : rows.c_str();
      if (!send(out, answer)) break;
    }
    ::_exit(0);
  }
  struct Answer {
    bool ok = false;
    std::string text;
  };
  Answer ask(const std::string& sql) {
    if (!send(to_, sql)) return {false, "not told"};
    const auto answer = receive(from_);
    if (!answer || answer->empty()) return {false, "no answer"};
    return {answer->front() == '+', answer->substr(1)};
  }
  static bool send(int fd, const std::string& text) {
    const auto size = static_cast<std::uint32_t>(text.size());
    return ::write(fd, &size, sizeof size) == sizeof size &&
           ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  static std::optional<std::string> receive(int fd) {
    std::uint32_t size = 0;
    if (::read(fd, &size, sizeof size) != sizeof size) return std::nullopt;
    std::string text(size, '\0');
    for (std::size_t got = 0; got < size;) {
      const ssize_t n = ::read(fd, text.data() + got, size - got);
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    return text;
  }
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};


TEST_F(BackupTest, RegistryEntryIsACommittedStateWhateverAWriterLeftInTheFile) {
  const fs::path db = reapack_registry_path(res);
  make_registry(db);
  const std::string committed = registry_reading(read_file(db), dir / "committed.db");
  ASSERT_EQ(committed, fmt::format("ok, {}", kRegistryRows));

  // In the middle of a write.
  SqlPeer writer(db);
  ASSERT_TRUE(writer.ran(kSpillingWrite));
  EXPECT_NE(registry_reading(read_file(db), dir / "torn.db"), committed) << "the file as it stands";
  // While the writer holds its lock, no committed state can be read: refused, nothing written.
  auto refused = backup();
  EXPECT_EQ(refused ? "made" : refused.error().message(), "registry: locked");
  EXPECT_EQ(names_in(backups), std::set<std::string>{});

  // Killed there, it leaves its pages in the file and a hot journal beside it.
  writer.kill();
  ASSERT_GT(fs::file_size(db.native() + "-journal"), 0u);
  ASSERT_NE(registry_reading(read_file(db), dir / "torn.db"), committed) << "the file as it stands";
  auto row = backup();
  ASSERT_TRUE(row) << row.error().message();
  const auto archived = archive_entry(backups / row->id, "ReaPack/registry.db");
  ASSERT_TRUE(archived);
  EXPECT_EQ(registry_reading(*archived, dir / "archived.db"), committed);
  EXPECT_FALSE(archive_entry(backups / row->id, "ReaPack/registry.db-journal"));
}

TEST_F(BackupTest, RegistrySideFilesAreLeftOutAndTheLogsCommittedRowsAreInTheRegistrysEntry) {
  const fs::path db = reapack_registry_path(res);
  make_registry(db);
  SqlPeer writer(db);
  ASSERT_TRUE(writer.ran(kLoggedWrite));
  // A journal whose first byte is zero is no hot journal: SQLite leaves it be.
  for (const char* name : {"ReaPack/registry.db-journal", "ReaPack/cache.db-journal", "Data/registry.db-journal",
                           "ReaPack/registry.db-journal.txt"}) {
    write_file(res / name, std::string("\0side", 5));
  }
  const std::map<std::string, bool> archived = {
      {"ReaPack/registry.db-journal", false}, {"ReaPack/registry.db-wal", false},
      {"ReaPack/registry.db-shm", false},     {"ReaPack/cache.db-journal", true},
      {"Data/registry.db-journal", true},     {"ReaPack/registry.db-journal.txt", true},
  };
  ASSERT_TRUE(fs::exists(db.native() + "-wal") && fs::exists(db.native() + "-shm"));
  auto row = backup();
  ASSERT_TRUE(row) << row.error().message();
  for (const auto& [name, kept] : archived) {
    EXPECT_EQ(archive_entry(backups / row->id, name).has_value(), kept) << name;
  }
  // The registry alone holds what the log had committed.
  EXPECT_EQ(registry_reading(*archive_entry(backups / row->id, "ReaPack/registry.db"), dir / "a.db"),
            fmt::format("ok, {}", kRegistryRows + 10));
  EXPECT_EQ(row->files, 4u);
}

// An archive from an older build may hold SQLite's files beside the
// registry, and a folder may hold a journal a crashed writer left: a
// restore writes neither beside the registry it brings back, which SQLite
// would otherwise play them back into.
TEST_F(BackupTest, ARestoredRegistryGetsNoJournalOfAnotherMoment) {
  const fs::path db = reapack_registry_path(res);
  make_registry(db);
  const std::string image = read_file(db);
  const std::string journal = "a journal of another moment";
  test::craft_archive(backups / "older.zip",
                      {{.name = "ReaPack/registry.db", .data = image},
                       {.name = "ReaPack/registry.db-journal", .data = journal},
                       {.name = "ReaPack/registry.db-wal", .data = journal},
                       {.name = "ReaPack/cache.db-journal", .data = journal}},
                      test::crafted_manifest("std"));
  // The registry itself is gone from the folder, its journal left: nothing
  // reads the journal before the restore writes the registry.
  fs::remove(db);
  write_file(db.native() + "-journal", journal);
  auto result = restore("older.zip", true);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->restored, 2u);
  EXPECT_EQ(result->failed, std::vector<std::string>{});
  EXPECT_EQ(read_file(db), image);
  for (const fs::path& side : registry_side_files(res)) EXPECT_FALSE(fs::exists(side)) << side;
  EXPECT_EQ(read_file(res / "ReaPack/cache.db-journal"), journal);
  EXPECT_EQ(registry_reading(image, dir / "b.db"), fmt::format("ok, {}", kRegistryRows));
}

// While another program is in a write of its own, a restore is refused
// before anything is written, and that write (its journal, its lock) is
// left alone.
TEST_F(BackupTest, RegistryHeldByAnotherWriterIsNotRestoredAndTheWriterKeepsItsChange) {
  const fs::path db = reapack_registry_path(res);
  make_registry(db);
  write_file(res / "Data/first.txt", "restored before the registry");
  write_file(res / "a.txt", "archived");
  auto row = backup();
  ASSERT_TRUE(row);
  write_file(res / "Data/first.txt", "later");
  write_file(res / "a.txt", "later");
  struct Case {
    std::string name;
    std::string begin;
    std::string finish;
  };
  const std::vector<Case> cases = {
      {"write lock taken", "BEGIN IMMEDIATE", "INSERT INTO t VALUES (x'01'); COMMIT"},
      {"rows written, not committed", "BEGIN; INSERT INTO t VALUES (x'01')", "COMMIT"},
      // As a writer holds it while it commits, or spills a large write into
      // the file: no reader gets in then either.
      {"exclusive lock taken", "BEGIN EXCLUSIVE", "INSERT INTO t VALUES (x'01'); COMMIT"},
  };
  int rows = kRegistryRows;
  for (const Case& c : cases) {
    SqlPeer writer(db);
    ASSERT_EQ(writer.run(c.begin), "done") << c.name;
    const std::size_t archives = names_in(backups).size();
    auto refused = restore(row->id);
    EXPECT_EQ(refused ? "restored" : refused.error().message(),
              "registry: the ReaPack registry is in use by another program")
        << c.name;
    EXPECT_EQ(read_file(res / "Data/first.txt"), "later") << c.name << ": nothing restored";
    EXPECT_EQ(read_file(res / "a.txt"), "later") << c.name << ": nothing restored";
    EXPECT_EQ(names_in(backups).size(), archives) << c.name << ": no safety backup either";
    EXPECT_EQ(writer.run(c.finish), "done") << c.name;
    EXPECT_EQ(registry_reading(read_file(db), dir / "kept.db"), fmt::format("ok, {}", ++rows)) << c.name;
  }
  // With no writer left, a journal beside the registry is no one's, and goes.
  write_file(db.native() + "-journal", std::string(512, '\0'));
  // The restore holds the write lock to its end, as another process finds
  // it after every entry (the kernel's locks, which closing any descriptor
  // of the file in this process would drop under SQLite).
  // The archive's copy, attached read-only, takes no part in the commit.
  std::vector<std::string> probes;
  std::vector<std::string> copy_probes;
  auto result = restore(row->id, false, [&](const BackupProgress&) {
    probes.push_back(test::sqlite3_write_attempt(db));
    for (const auto& name : names_in(dir / "data" / "restore-tmp")) {
      if (name.starts_with("registry.db.orvn-")) copy_probes.push_back(test::sqlite3_write_attempt(dir / "data" / "restore-tmp" / name));
    }
  });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(probes, std::vector<std::string>(4, "locked")) << "three files and the manifest";
  EXPECT_EQ(copy_probes, std::vector<std::string>(4, "written"));
  EXPECT_EQ(test::sqlite3_write_attempt(db), "written") << "the lock ends with the restore";
  EXPECT_EQ(read_file(res / "Data/first.txt"), "restored before the registry");
  EXPECT_EQ(read_file(res / "a.txt"), "archived");
  EXPECT_EQ(registry_reading(read_file(db), dir / "restored.db"), fmt::format("ok, {}", kRegistryRows));
  for (const fs::path& side : registry_side_files(res)) EXPECT_FALSE(fs::exists(side)) << side;
}

// The safety backup is the way back to what the restore replaced: a commit
// another program saw succeed while the restore ran is in it, and one the
// safety backup could no longer take is refused to that program. Here the
// other program commits as the safety backup's first bytes are written,
// after it read the registry.
TEST_F(BackupTest, ACommitDuringTheSafetyBackupIsInItOrRefusedToItsWriter) {
  const fs::path db = reapack_registry_path(res);
  make_registry(db);
  write_file(res / "a.txt", "archived");
  auto row = backup();
  ASSERT_TRUE(row);
  static SqlPeer* writer;
  static std::string outcome;
  static fs::path archives;
  SqlPeer committing(db);
  ASSERT_EQ(committing.run("PRAGMA busy_timeout = 0"), "0");
  writer = &committing;
  outcome.clear();
  archives = backups;
  FileCalls calls = system_file_calls();
  calls.write = [](int fd, const void* bytes, std::size_t size) {
    static std::mutex once;
    if (std::lock_guard lock(once); outcome.empty() && test::JournalWatch::fd_path(fd).parent_path() == archives) {
      outcome = writer->run("INSERT INTO t VALUES (x'02')");
    }
    return system_file_calls().write(fd, bytes, size);
  };
  Result<RestoreResult> result = [&] {
    ScopedFileCalls watched(calls);
    return restore(row->id);
  }();
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_FALSE(outcome.empty()) << "the safety backup wrote nothing";
  const std::string safety = registry_reading(*archive_entry(backups / result->safety.id, "ReaPack/registry.db"),
                                              dir / "safety.db");
  if (outcome == "done") {
    EXPECT_EQ(safety, fmt::format("ok, {}", kRegistryRows + 1)) << "a commit the writer saw succeed is lost";
  }
  EXPECT_EQ(outcome, "database is locked") << "the registry's write lock is held from before the safety backup";
  EXPECT_EQ(registry_reading(read_file(db), dir / "restored.db"), fmt::format("ok, {}", kRegistryRows));
}

// What the sqlite3 command finds in a registry: its schema and rows as a
// dump, and its user_version.
std::string registry_contents(const fs::path& db) {
  return test::sqlite3_cli(db, ".dump", "") + test::sqlite3_cli(db, "PRAGMA user_version", "");
}

// What the sqlite3 command finds in the registry an archive holds, read
// from its copy at `scratch`.
std::string archived_registry_contents(const fs::path& archive, const fs::path& scratch) {
  write_file(scratch, *archive_entry(archive, "ReaPack/registry.db"));
  return registry_contents(scratch);
}

std::pair<dev_t, ino_t> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

// A registry with what SQLite can hold beside rows: an AUTOINCREMENT
// counter, an index, statistics, a view, a trigger, a user_version.
void make_rich_registry(const fs::path& db, bool write_ahead) {
  make_registry(db);
  auto c = sql::Connection::open(db.string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(c);
  if (write_ahead) {
    ASSERT_TRUE(c->exec("PRAGMA journal_mode = WAL"));
  }
  ASSERT_TRUE(c->exec(
      "CREATE TABLE counted(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE);"
      "INSERT INTO counted(name) VALUES ('a'), ('b'); CREATE INDEX counted_by_name ON counted(name DESC);"
      "CREATE VIEW sizes AS SELECT length(x) FROM t;"
      "CREATE TRIGGER stamp AFTER INSERT ON counted BEGIN INSERT INTO t VALUES (x'00'); END;"
      "ANALYZE; PRAGMA user_version = 6;"));
}

// Every program that has the registry open before a restore sees it as one
// ordinary commit of the same file, as with any write of ReaPack's: a
// connection kept across it reads the restored rows, its commits stay in
// the registry, and a writer killed in the restored file is rolled back.
// Replaced by a rename, the kept connection would go on with the old file,
// and take a new writer's journal for its own.
TEST_F(BackupTest, ARestoreWritesTheRegistryIntoTheFileEveryConnectionHasOpen) {
  const fs::path db = reapack_registry_path(res);
  for (const bool write_ahead : {false, true}) {
    const std::string mode = write_ahead ? "write-ahead log" : "rollback journal";
    fs::remove_all(res);
    make_rich_registry(db, write_ahead);
    write_file(res / "a.txt", "archived");
    auto row = backup();
    ASSERT_TRUE(row) << mode;
    ASSERT_TRUE(sql::Connection::open(db.string(), SQLITE_OPEN_READWRITE)
                    ->exec("DROP VIEW sizes; CREATE TABLE later(y); DELETE FROM t WHERE rowid % 2 = 0;"
                           "INSERT INTO counted(name) VALUES ('c'); PRAGMA user_version = 9;"));
    const std::string archived = archived_registry_contents(backups / row->id, dir / "archived.db");
    ASSERT_NE(registry_contents(db), archived) << mode;
    const auto file = file_identity(db);

    SqlPeer kept(db);
    ASSERT_EQ(kept.run("SELECT count(*) FROM t"), std::to_string(kRegistryRows / 2 + 1)) << mode;
    auto result = restore(row->id);
    ASSERT_TRUE(result) << mode << ": " << result.error().message();
    EXPECT_EQ(result->restored, 2u) << mode;
    EXPECT_EQ(result->failed, std::vector<std::string>{}) << mode;
    EXPECT_EQ(file_identity(db), file) << mode << ": the same file";
    EXPECT_TRUE(registry_contents(db) == archived) << mode << ": the registry's dump is not the archive's";
    EXPECT_EQ(kept.run("SELECT count(*) FROM t"), std::to_string(kRegistryRows)) << mode;

    {
      SqlPeer killed(db);
      ASSERT_TRUE(killed.ran(kSpillingWrite)) << mode;
    }
    EXPECT_EQ(kept.run("SELECT count(*) FROM t"), std::to_string(kRegistryRows)) << mode;
    EXPECT_EQ(kept.run("INSERT INTO counted(name) VALUES ('kept')"), "done") << mode;
    kept.kill();
    EXPECT_EQ(test::sqlite3_cli(db, "PRAGMA integrity_check; SELECT count(*) FROM t; SELECT name FROM counted",
                                "-readonly"),
              fmt::format("ok\n{}\na\nb\nkept\n", kRegistryRows + 1))
        << mode << ": the kept connection's commit, and the trigger's row, are in the registry";
  }
}

// Restored files are flushed to disk before the registry's copy commits and
// the restore answers; a restore that ends early, or cannot flush, still
// flushes what it wrote, and takes the registry's copy back, so the
// registry is whole as it was before.
TEST_F(BackupTest, ARestoreIsOnDiskBeforeItAnswersAndAnEarlyEndKeepsTheRegistryAsItWas) {
  const fs::path db = reapack_registry_path(res);
  make_registry(db);
  write_file(res / "Data/a.txt", "a");
  write_file(res / "b.txt", "b");
  auto row = backup();
  ASSERT_TRUE(row);
  // What the restore does to the disk, in order; and what the registry
  // holds, as any other program reads it, when the file system is flushed.
  static std::vector<std::string> events;
  static fs::path registry;
  static int failing_sync = 0;
  FileCalls calls = system_file_calls();
  calls.rename = [](const char* from, const char* to, unsigned flags) {
    events.push_back(fmt::format("rename {}", fs::path(to).filename().string()));
    return system_file_calls().rename(from, to, flags);
  };
  calls.sync_file_system = [](int fd) {
    const std::string rows = test::sqlite3_cli(registry, "SELECT count(*) FROM t", "-readonly");
    events.push_back(fmt::format("sync with {} rows", rows.substr(0, rows.find('\n'))));
    if (failing_sync == 0) return system_file_calls().sync_file_system(fd);
    errno = failing_sync;
    return -1;
  };
  registry = db;
  struct Case {
    std::string name;
    int failing_sync = 0;
    std::optional<std::uint64_t> cancel_after;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"ok", 0, std::nullopt, "ok"},
      {"cancelled after the registry", 0, 2, "cancelled: cancelled"},
      {"the flush fails", EIO, std::nullopt, "io " + res.string() + ": Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(sql::Connection::open(db.string(), SQLITE_OPEN_READWRITE)->exec("DELETE FROM t WHERE rowid > 10"));
    write_file(res / "Data/a.txt", "changed");
    events.clear();
    failing_sync = c.failing_sync;
    cancel.clear();
    Result<RestoreResult> result = [&] {
      ScopedFileCalls watched(calls);
      return restore(row->id, false, [&](const BackupProgress& p) {
        if (p.done == c.cancel_after) cancel.set();
      });
    }();
    EXPECT_EQ(result ? "ok" : result.error().message(), c.answer) << c.name;
    // The first events are the safety backup's, which flushes its archive itself.
    const auto restored = std::ranges::find(events, "rename a.txt");
    ASSERT_NE(restored, events.end()) << c.name;
    std::vector<std::string> expected = {"rename a.txt", "sync with 10 rows"};
    if (!c.cancel_after) expected.insert(expected.begin() + 1, "rename b.txt");
    EXPECT_EQ(std::vector(restored, events.end()), expected) << c.name;
    EXPECT_EQ(read_file(res / "Data/a.txt"), "a") << c.name;
    const int rows = c.answer == "ok" ? kRegistryRows : 10;
    EXPECT_EQ(registry_reading(read_file(db), dir / "after.db"), fmt::format("ok, {}", rows)) << c.name;
  }
}

// Where SQLite cannot write the archive's registry into the live file, the
// live one is kept whole and the registry's entry alone fails, the other
// entries restored; only one that is no database, or damaged, is replaced
// as a file, as a restore is there to mend it.
TEST_F(BackupTest, ARegistryThatCannotTakeTheArchivesThroughSqlite) {
  const fs::path db = reapack_registry_path(res);
  make_registry(db);
  const std::string good = read_file(db);
  ASSERT_TRUE(sql::Connection::open(db.string(), SQLITE_OPEN_READWRITE)->exec("DELETE FROM t WHERE rowid > 10"));
  const std::string fewer = read_file(db);
  std::string damaged = good;
  // The table's root page, past the file's header page.
  std::fill(damaged.begin() + 4096, damaged.begin() + 8192, '\0');
  struct Case {
    std::string name;
    std::string archived;
    std::string live;
    std::vector<std::string> failed;
    std::string after;
    // What another program holding the registry open runs before the restore.
    std::string other = "SELECT 1";
  };
  const std::string failed_copy = "ReaPack/registry.db: ";
  // Schemas only another program makes: one whose constraint hands SQLite a
  // tokenizer's address, and one whose text holds a second statement.
  const auto made_by_sqlite3 = [&](const std::string& name, const std::string& sql) {
    test::sqlite3_cli(dir / name, sql, "");
    return read_file(dir / name);
  };
  const std::string tokenizer = made_by_sqlite3(
      "tokenizer.db", "CREATE TABLE t(x BLOB CHECK (fts3_tokenizer('evil', x'4141414141414141') IS NOT NULL));"
                      "INSERT INTO t VALUES (x'00');");
  const std::string two_statements = made_by_sqlite3(
      "two.db", "CREATE TABLE t(x BLOB); INSERT INTO t VALUES (x'00'); PRAGMA writable_schema = 1;"
                "UPDATE sqlite_master SET sql = 'CREATE TABLE t(x BLOB); CREATE TABLE more(y)' WHERE name = 't';");
  // SQLite copies text only between databases of one encoding.
  const std::string utf16 =
      made_by_sqlite3("utf16.db", "PRAGMA encoding = 'UTF-16le'; CREATE TABLE t(x BLOB); INSERT INTO t VALUES (x'00');");
  const std::vector<Case> cases = {
      {"the live file is no database", good, "not a database", {}, good},
      {"the live file is damaged", good, damaged, {}, good},
      {"the archive's is no database", "not a database", good, {failed_copy + "file is not a database"}, good},
      {"the archive's is damaged",
       damaged,
       good,
       {failed_copy + "the archive's registry is damaged: *** in database main ***\nPage 2: btreeInitPage() returns error code 11"},
       good},
      {"the archive's hands SQLite a tokenizer", tokenizer, good, {failed_copy + "fts3tokenize disabled"}, good},
      {"the archive's holds more than its statements",
       two_statements,
       good,
       {failed_copy + "the archive's registry could not be copied as it is"},
       good},
      {"the archive's in another text encoding",
       utf16,
       good,
       {failed_copy + "the archive's registry is encoded in UTF-16le, the installation's in UTF-8"},
       good},
      // Its commit waits for the reader, which keeps reading past the busy wait.
      {"a reader from before the copy to past its commit", fewer, good, {failed_copy + "locked"}, good,
       "BEGIN; SELECT count(*) FROM t"},
  };
  for (const Case& c : cases) {
    test::craft_archive(backups / "crafted.zip",
                        {{.name = "ReaPack/registry.db", .data = c.archived}, {.name = "a.txt", .data = "archived"}},
                        test::crafted_manifest("std"));
    write_file(db, c.live);
    write_file(res / "a.txt", "later");
    SqlPeer other(db);
    (void)other.run(c.other);
    auto result = restore("crafted.zip", true);
    other.kill();
    ASSERT_TRUE(result) << c.name << ": " << result.error().message();
    EXPECT_EQ(result->failed, c.failed) << c.name;
    EXPECT_EQ(result->restored, 2 - c.failed.size()) << c.name;
    EXPECT_EQ(read_file(res / "a.txt"), "archived") << c.name;
    EXPECT_EQ(registry_reading(read_file(db), dir / "after.db"), registry_reading(c.after, dir / "expected.db"))
        << c.name;
    if (c.failed.empty()) {
      EXPECT_TRUE(read_file(db) == c.archived) << c.name << ": written as the archive's file";
    }
  }
  EXPECT_EQ(names_in(dir / "data" / "restore-tmp"), std::set<std::string>{"staging.lock"})
      << "the archive's registry is not left behind";
}

// Whether a process other than this one could find SQLite's write lock on
// `db` held (its reserved byte locked), whatever the file holds: a child
// process sees the locks this one holds.
bool write_lock_held(const fs::path& db) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(db.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock reserved {};
    reserved.l_type = F_WRLCK;
    reserved.l_whence = SEEK_SET;
    reserved.l_start = 0x40000001;
    reserved.l_len = 1;
    ::_exit(fd >= 0 && ::fcntl(fd, F_GETLK, &reserved) == 0 && reserved.l_type != F_UNLCK ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

std::uint32_t be32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

void set_be32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

// A live registry that SQLite finds damaged is mended by a restore, however
// little of the file the damage touches: a copy into it would leave its
// list of free pages, or its size, as damaged as they were. It is replaced
// by the archive's file once the restore's own write lock has ended.
TEST_F(BackupTest, ARestoreMendsARegistryDamagedAnywhere) {
  const fs::path db = reapack_registry_path(res);
  make_registry(db);
  write_file(res / "a.txt", "archived");
  auto row = backup();
  ASSERT_TRUE(row);
  const std::string archived = archived_registry_contents(backups / row->id, dir / "archived.db");
  // Every other row gone, so the file has free pages.
  ASSERT_TRUE(sql::Connection::open(db.string(), SQLITE_OPEN_READWRITE)->exec("DELETE FROM t WHERE rowid % 2 = 0"));
  const std::string freed = read_file(db);
  const std::size_t page = 4096;
  ASSERT_EQ(freed.size() % page, 0u);
  ASSERT_GT(be32(freed, 36), 3u) << "free pages";
  struct Fault {
    std::string name;
    std::function<void(std::string&)> make;
  };
  const std::vector<Fault> faults = {
      {"the header's count of free pages", [](std::string& b) { set_be32(b, 36, be32(b, 36) + 57); }},
      {"a free list trunk page's count of leaves",
       [&](std::string& b) {
         const std::size_t leaves = (be32(b, 32) - 1) * page + 4;
         set_be32(b, leaves, be32(b, leaves) - 3);
       }},
      {"the header's page count one page too high, with the page",
       [&](std::string& b) {
         set_be32(b, 28, be32(b, 28) + 1);
         b.append(page, '\0');
       }},
      {"the header's page count past the file's end", [](std::string& b) { set_be32(b, 28, be32(b, 28) + 1); }},
  };
  static fs::path registry;
  static std::vector<std::string> at_replace;
  registry = db;
  FileCalls calls = system_file_calls();
  calls.rename = [](const char* from, const char* to, unsigned flags) {
    if (to == registry) at_replace.push_back(write_lock_held(registry) ? "write lock held" : "no write lock");
    return system_file_calls().rename(from, to, flags);
  };
  for (const Fault& fault : faults) {
    std::string damaged = freed;
    fault.make(damaged);
    write_file(db, damaged);
    ASSERT_NE(test::sqlite3_run(db, "PRAGMA quick_check", "-readonly").out, "ok\n") << fault.name;
    at_replace.clear();
    auto result = [&] {
      ScopedFileCalls watched(calls);
      return restore(row->id);
    }();
    ASSERT_TRUE(result) << fault.name << ": " << result.error().message();
    EXPECT_EQ(result->restored, 2u) << fault.name;
    EXPECT_EQ(result->failed, std::vector<std::string>{}) << fault.name;
    EXPECT_EQ(test::sqlite3_cli(db, "PRAGMA integrity_check", "-readonly"), "ok\n") << fault.name;
    EXPECT_TRUE(registry_contents(db) == archived) << fault.name << ": the registry's dump is not the archive's";
    EXPECT_EQ(at_replace, std::vector<std::string>{"no write lock"}) << fault.name;
  }
}

// The registry's entry is the last file entry that maps to its place, as it
// would be were it written as a file: a folder entry of its name is passed
// over, as every folder entry is.
TEST_F(BackupTest, TheLastFileEntryOfTheRegistrysNameBringsItBack) {
  const fs::path db = reapack_registry_path(res);
  make_registry(db);
  const std::string all = read_file(db);
  ASSERT_TRUE(sql::Connection::open(db.string(), SQLITE_OPEN_READWRITE)->exec("DELETE FROM t WHERE rowid > 10"));
  const std::string fewer = read_file(db);
  ASSERT_TRUE(sql::Connection::open(db.string(), SQLITE_OPEN_READWRITE)->exec("DELETE FROM t WHERE rowid > 5"));
  // Another spelling of the name, as an archive made on Windows has it.
  const test::CraftedEntry registry_of_10{.name = "ReaPack\\registry.db", .data = fewer, .windows = true};
  const test::CraftedEntry registry_of_40{.name = "ReaPack/registry.db", .data = all};
  const test::CraftedEntry folder{.name = "ReaPack/registry.db/", .data = "", .mode = 040755};
  const test::CraftedEntry other{.name = "a.txt", .data = "archived"};
  struct Case {
    std::string name;
    std::vector<test::CraftedEntry> entries;
    int rows;
  };
  const std::vector<Case> cases = {
      {"two file entries", {registry_of_40, other, registry_of_10}, 10},
      {"two file entries, the other way round", {registry_of_10, other, registry_of_40}, 40},
      {"a folder entry of its name after it", {registry_of_40, other, folder}, 40},
  };
  for (const Case& c : cases) {
    test::craft_archive(backups / "crafted.zip", c.entries, test::crafted_manifest("std"));
    auto result = restore("crafted.zip", true);
    ASSERT_TRUE(result) << c.name << ": " << result.error().message();
    EXPECT_EQ(result->failed, std::vector<std::string>{}) << c.name;
    EXPECT_EQ(result->restored, 2u) << c.name << ": the registry and a.txt";
    EXPECT_EQ(registry_reading(read_file(db), dir / "after.db"), fmt::format("ok, {}", c.rows)) << c.name;
    ASSERT_TRUE(sql::Connection::open(db.string(), SQLITE_OPEN_READWRITE)->exec("DELETE FROM t WHERE rowid > 5"));
  }
}

// The archive's registry is staged for SQLite in the work folder, which any
// data folder may hold: SQLite opens it by a URI, in which no character of
// the path means anything but itself, and a path that begins with two
// slashes names no host.
TEST_F(BackupTest, TheRegistryIsRestoredWhateverTheDataFolderIsCalled) {
  const fs::path db = reapack_registry_path(res);
  make_registry(db);
  write_file(res / "a.txt", "archived");
  for (const fs::path& data : {fs::path("/" + (dir / "slashes").string()), dir / "da ta?#%25x"}) {
    index = data / "backups.json";
    auto row = backup();
    ASSERT_TRUE(row) << data << ": " << row.error().message();
    const std::string archived = archived_registry_contents(backups / row->id, dir / "archived.db");
    ASSERT_TRUE(sql::Connection::open(db.string(), SQLITE_OPEN_READWRITE)->exec("DELETE FROM t WHERE rowid > 10"));
    auto result = restore(row->id);
    ASSERT_TRUE(result) << data << ": " << result.error().message();
    EXPECT_EQ(result->failed, std::vector<std::string>{}) << data;
    EXPECT_EQ(result->restored, 2u) << data;
    EXPECT_TRUE(registry_contents(db) == archived) << data << ": the registry's dump is not the archive's";
  }
}

// A staged copy of an archive's registry lasts no longer than its restore:
// one a killed restore left goes with the next restore of any installation,
// and one a running restore holds stays, as two installations may be
// restored at once.
TEST_F(BackupTest, StagedRegistriesOfKilledRestoresGoWithTheNextRestoreAndNoRunningOnes) {
  const fs::path work = dir / "data" / "restore-tmp";
  const auto staged = [&] {
    return std::ranges::count_if(names_in(work), [](const std::string& n) { return n.starts_with("registry.db.orvn-"); });
  };
  make_registry(reapack_registry_path(res));
  write_file(res / "a.txt", "archived");
  auto row = backup();
  ASSERT_TRUE(row);
  const fs::path res2 = dir / "res2";
  const Install second = test::backup_install(res2, "second");
  make_registry(reapack_registry_path(res2));
  write_file(res2 / "b.txt", "archived");
  auto row2 = write_backup(second, backups, index, kBackupKindManual, {}, cancel);
  ASSERT_TRUE(row2);

  // The first installation's restore waits after its first entry while the
  // second's are killed, and then one runs from end to end.
  std::promise<void> paused;
  std::promise<void> resumed;
  std::shared_future<void> resume = resumed.get_future().share();
  Result<RestoreResult> first = fail(CoreError::other("not run"));
  std::thread running([&] {
    first = restore(row->id, false, [&](const BackupProgress& p) {
      if (p.done != 1) return;
      paused.set_value();
      resume.wait();
    });
  });
  paused.get_future().wait();
  EXPECT_EQ(staged(), 1) << "the running restore's copy";
  static std::function<void()> kill_now;
  static fs::path archives;
  archives = backups;
  for (int i = 0; i < 3; ++i) {
    const bool killed = test::run_killed_in_child([&](const std::function<void()>& kill_here) {
      kill_now = kill_here;
      FileCalls calls = system_file_calls();
      // Killed as the safety backup writes its first bytes.
      calls.write = [](int fd, const void* bytes, std::size_t size) {
        if (test::JournalWatch::fd_path(fd).parent_path() == archives) kill_now();
        return system_file_calls().write(fd, bytes, size);
      };
      ScopedFileCalls watched(calls);
      (void)restore_from_backup(second, backups, index, row2->id, false, {}, cancel);
    });
    ASSERT_TRUE(killed) << "kill " << i;
    EXPECT_EQ(staged(), 2) << "kill " << i << ": the running restore's copy and the killed one's, none before";
  }
  auto other = restore_from_backup(second, backups, index, row2->id, false, {}, cancel);
  EXPECT_TRUE(other) << other.error().message();
  EXPECT_EQ(staged(), 1) << "the running restore's copy alone is left";
  resumed.set_value();
  running.join();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->failed, std::vector<std::string>{});
  EXPECT_EQ(registry_reading(read_file(reapack_registry_path(res)), dir / "first.db"), fmt::format("ok, {}", kRegistryRows));
  EXPECT_EQ(names_in(work), std::set<std::string>{"staging.lock"});
}

// A staged copy is held from the moment it has a name: another restore
// clearing the work folder just then leaves it alone.
TEST_F(BackupTest, AStagedRegistryIsHeldFromItsName) {
  make_registry(reapack_registry_path(res));
  write_file(res / "a.txt", "archived");
  auto row = backup();
  ASSERT_TRUE(row);
  static fs::path work;
  work = dir / "data" / "restore-tmp";
  FileCalls calls = system_file_calls();
  calls.create = [](const char* path, mode_t mode) {
    const int fd = system_file_calls().create(path, mode);
    if (fd >= 0 && fs::path(path).filename().native().starts_with("registry.db.orvn-")) {
      remove_abandoned_staged_files(work);
    }
    return fd;
  };
  ScopedFileCalls watched(calls);
  auto result = restore(row->id);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->failed, std::vector<std::string>{});
  EXPECT_EQ(result->restored, 2u);
}

TEST_F(BackupTest, ARegistryThatIsNoDatabaseIsKeptAsItIs) {
  const fs::path db = reapack_registry_path(res);
  for (const std::string junk : {"not a database, whatever its name says", ""}) {
    write_file(db, junk);
    auto kept = backup();
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_TRUE(archive_entry(backups / kept->id, "ReaPack/registry.db") == junk) << junk;
    EXPECT_EQ(read_file(db), junk) << "the file itself is left as it is";
  }
}

TEST(BackupRealData, PortableResourceFolderGivesAnArchiveEveryReaderAccepts) {
  ORVN_REQUIRE_REALDATA(realdata);
  test::ScopedHome home;
  test::TempDir dir;
  const Install install = test::backup_install(realdata / "portable-win64", "portable", "Portable (win64)");
  CancelFlag cancel;
  auto row = write_backup(install, dir / "backups", dir / "backups.json", kBackupKindManual, {}, cancel);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->skipped, 0u);
  EXPECT_GT(row->files, 10u);
  test::expect_readers_accept(dir / "backups" / row->id);
  EXPECT_TRUE(row->verified);
}

// ---------------------------------------------------------------- commands

// The backup commands through the dispatcher, for an installation whose
// record the data folder holds; every backup_progress event is handed to
// `on_progress` on the thread that emits it, with its phase.
class BackupCommands : public ::testing::Test {
 protected:
  class ProgressApp final : public test::NullApp {
   public:
    void emit(std::string_view name, std::string payload) override {
      if (name == "backup_progress" && on_progress) on_progress(nlohmann::json::parse(payload).at("phase"));
    }
    std::function<void(const std::string&)> on_progress;
  };

  void SetUp() override {
    write_file(res / "reaper.ini", "[REAPER]\n");
    write_file(res / "reapack.ini", kRemoteA);
    ASSERT_TRUE(upsert_install_record(manager_data_dir(), install));
  }

  app::Answer call(std::string name, const std::string& args) {
    const app::RequestId id = ++calls;
    EXPECT_TRUE(app::dispatch_command(app::Request(id, std::move(name), *app::parse_args(args), outbox), env));
    return outbox.answer_of(id);
  }
  // The new archive's id.
  std::string create_backup() {
    const app::Answer made = call("create_backup", R"({"installId":"p-1"})");
    EXPECT_TRUE(std::holds_alternative<app::Ok>(made)) << made.index();
    return std::holds_alternative<app::Ok>(made) ? nlohmann::json::parse(std::get<app::Ok>(made).json).at("id") : "";
  }
  app::Answer restore_backup(const std::string& backup_id) {
    return call("restore_backup", R"({"installId":"p-1","backupId":")" + backup_id + "\"}");
  }
  std::set<std::string> archives() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(app_data_dir() / "backups", ec)) names.insert(e.path().filename());
    return names;
  }
  std::uint64_t sources_gen() {
    std::lock_guard lock(shared.state_lock);
    return shared.state.sources_gen;
  }

  static constexpr std::string_view kRemoteA = "[remotes]\nremote0=A|https://a.example/index.xml|1|2\nsize=1\n";
  const app::Answer busy{app::ApiError{app::ApiCode::Unsupported, "another plan or backup is already running"}};
  test::ScopedHome home;
  test::TempDir dir;
  fs::path res = dir / "res";
  Install install = test::backup_install(res, "p-1", "R");
  test::RecordingOutbox outbox;
  ProgressApp app;
  app::Shared shared;
  app::Runtime runtime;
  app::CommandEnv env{shared, app, runtime};
  app::RequestId calls = 0;
};

TEST_F(BackupCommands, BackupAndRestoreHoldTheRunLockAndWaitForNoOtherRun) {
  const std::string made = create_backup();
  {
    // A run of another process (an apply in the window) holds the installation.
    auto other = lock_installation(install, FolderUse::MustExist);
    ASSERT_TRUE(other && *other);
    EXPECT_EQ(call("create_backup", R"({"installId":"p-1"})"), busy);
    EXPECT_EQ(restore_backup(made), busy);
    EXPECT_EQ(archives(), std::set<std::string>{made}) << "no archive, no safety backup";
  }
  // While they run, a run of another process is refused.
  std::vector<std::string> taken;
  app.on_progress = [&](const std::string& phase) {
    auto other = lock_installation(install, FolderUse::MustExist);
    if (!other || *other) taken.push_back(phase);
  };
  const std::string second = create_backup();
  EXPECT_TRUE(std::holds_alternative<app::Ok>(restore_backup(second)));
  EXPECT_EQ(taken, std::vector<std::string>{});
  EXPECT_EQ(archives().size(), 3u);
}

TEST_F(BackupCommands, ABackupAfterAKilledRunClearsWhatTheRunLeftAsTheNextRunWould) {
  const fs::path lock_file = work_dir(install) / "run.lock";
  write_file(lock_file, "4242\n");
  write_file(work_dir(install) / "stage" / "x" / "a.lua", "staged");
  create_backup();
  EXPECT_FALSE(fs::exists(work_dir(install) / "stage"));
  EXPECT_EQ(read_file(lock_file), "") << "the installation is free, with nothing left to clear";
}

// A backup only reads the folder, so one that cannot be written is still
// backed up, without the run lock (no run of ours can change that folder);
// a restore, which writes it, is refused naming what it could not make.
TEST_F(BackupCommands, AFolderThatCannotBeWrittenIsBackedUpButNotRestored) {
  const std::string made = create_backup();
  // As another user, the child still writes the data folder, which holds the backups.
  const auto data_to_nobody = [&] {
    (void)::lchown(home.path().c_str(), 65534, 65534);
    for (const auto& e : fs::recursive_directory_iterator(home.path())) (void)::lchown(e.path().c_str(), 65534, 65534);
  };
  const auto shown = [](const app::Answer& a) {
    if (const auto* error = std::get_if<app::ApiError>(&a)) return error->message;
    return std::string(std::holds_alternative<app::Ok>(a) ? "ok" : "refusal");
  };
  struct Case {
    std::string name;
    test::Unwritable how;
    bool lock_file_made;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"read-only mount", test::Unwritable::ReadOnlyMount, false, "Read-only file system (os error 30)"},
      {"read-only mount, lock file made", test::Unwritable::ReadOnlyMount, true, "Read-only file system (os error 30)"},
      {"another user", test::Unwritable::AsAnotherUser, false, "Permission denied (os error 13)"},
      {"another user, lock file made", test::Unwritable::AsAnotherUser, true, "Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    const std::string& name = c.name;
    fs::remove_all(work_dir(install));
    if (c.lock_file_made) {
      ASSERT_TRUE(lock_installation(install, FolderUse::MustExist));
    }
    if (c.how == test::Unwritable::AsAnotherUser) data_to_nobody();
    const fs::path named = c.lock_file_made ? work_dir(install) / "run.lock" : work_dir(install);
    const test::ChildReport report = test::report_from_child(res, c.how, [&] {
      return shown(call("create_backup", R"({"installId":"p-1"})")) + "\n" + shown(restore_backup(made));
    });
    if (report.skipped) {
      std::cout << "[ SKIPPED  ] " << name << ": " << report.text << "\n";
      continue;
    }
    EXPECT_EQ(report.text, fmt::format("ok\nio {}: {}", display_path(named), c.reason)) << name;
  }
  // Only a folder that cannot be written lets a backup go without the lock:
  // a lock that fails for another reason refuses it.
  fs::remove_all(work_dir(install));
  fs::create_directories(work_dir(install) / "run.lock");
  EXPECT_EQ(shown(call("create_backup", R"({"installId":"p-1"})")),
            fmt::format("io {}: Is a directory (os error 21)", display_path(work_dir(install) / "run.lock")));
}

TEST_F(BackupCommands, ARestoreThatChangesTheRemotesRebuildsTheCatalog) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::uint64_t raised;
  };
  const std::vector<Case> cases = {
      {"a remote taken out of reapack.ini comes back", [&] { write_file(res / "reapack.ini", "[remotes]\nsize=0\n"); }, 1},
      {"a remote added to reapack.ini goes",
       [&] {
         write_file(res / "reapack.ini",
                    "[remotes]\nremote0=A|https://a.example/index.xml|1|2\n"
                    "remote1=B|https://b.example/index.xml|1|2\nsize=2\n");
       },
       1},
      {"only reaper.ini changed", [&] { write_file(res / "reaper.ini", "[REAPER]\nx=1\n"); }, 0},
  };
  const std::string made = create_backup();
  for (const Case& c : cases) {
    c.change();
    const std::uint64_t before = sources_gen();
    EXPECT_TRUE(std::holds_alternative<app::Ok>(restore_backup(made))) << c.name;
    EXPECT_EQ(sources_gen() - before, c.raised) << c.name;
    EXPECT_EQ(read_file(res / "reapack.ini"), kRemoteA) << c.name;
  }
}

TEST_F(BackupCommands, RefusedCommandsMakeNothing) {
  const std::string made = create_backup();
  fs::remove_all(res);
  struct Case {
    std::string name;
    std::string args;
    app::ApiError refusal;
  };
  const std::vector<Case> cases = {
      {"restore_backup", R"({"installId":"p-1","backupId":"nope.zip"})",
       {app::ApiCode::NotFound, "not found: backup nope.zip"}},
      {"restore_backup", R"({"installId":"p-1","backupId":"../x.zip"})",
       {app::ApiCode::Unsupported, "unsupported: invalid backup name"}},
      {"create_backup", R"({"installId":"p-1"})", {app::ApiCode::NotFound, "not found: folder " + res.string()}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.name, c.args), app::Answer(c.refusal)) << c.args;
    EXPECT_FALSE(fs::exists(res)) << c.args;
  }
  EXPECT_EQ(archives(), std::set<std::string>{made});
  // One that passes every check brings the missing folder back.
  EXPECT_TRUE(std::holds_alternative<app::Ok>(restore_backup(made)));
  EXPECT_EQ(read_file(res / "reapack.ini"), kRemoteA);
}

TEST(BackupZipWriter, EntryNotStartedLargeCannotTakeSizesPast32Bits) {
  test::TempDir dir;
  const UniqueFd fd(::open((dir / "a.zip").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644));
  ZipWriter zip(fd.get(), "a.zip");
  ASSERT_TRUE(zip.begin_entry({.name = "grown.log"}));
  EXPECT_TRUE(zip.end_entry({0, kZip32Max, 10}));
  ASSERT_TRUE(zip.begin_entry({.name = "grown.log"}));
  auto refused = zip.end_entry({0, kZip32Max + 1, 10});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "parse zip: grown.log: grew past 4 GiB while it was read, more than its entry can hold");
  ASSERT_TRUE(zip.begin_entry({.name = "big.bin", .large = true}));
  EXPECT_TRUE(zip.end_entry({0, kZip32Max + 1, kZip32Max + 1}));
}

TEST(BackupPaths, JoinSplitsAtTheSeparatorsOfTheSystemThatMadeTheEntry) {
  EXPECT_EQ(join_path_with_slash("Scripts\\a.lua", EntryNaming::Windows), "Scripts/a.lua");
  EXPECT_EQ(join_path_with_slash("Scripts/a.lua", EntryNaming::Windows), "Scripts/a.lua");
  EXPECT_EQ(join_path_with_slash("a//b\\\\c", EntryNaming::Windows), "a/b/c");
  EXPECT_EQ(join_path_with_slash("a//b\\\\c", EntryNaming::Unix), "a/b\\\\c");
}

}  // namespace
}  // namespace orvn
