// The program folder around a REAPER installer run: exclusions, listing,
// backup with its manifest, comparison and restore.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include "exec/program_dir.hpp"
#include "manager/digest.hpp"
#include "support/archive_fixtures.hpp"
#include "support/file_faults.hpp"
#include "support/testutil.hpp"

namespace orvn {
namespace {

namespace fs = std::filesystem;
using test::file_tree;
using test::read_file;
using test::TempDir;
using test::write_file;

// The mode is set after the bytes are written and replaces all permission bits, so the result does
// not depend on the umask of the process running the tests.
void write_mode(const fs::path& p, std::string_view bytes, unsigned mode) {
  write_file(p, bytes);
  fs::permissions(p, fs::perms(mode));
}

// Moves a file's time away from the backup's, as an installer run later would.
void touch_later(const fs::path& p) {
  // The manifest keeps a file's size and its time in nanoseconds. "old reaper" and "new reaper"
  // are both 10 bytes, so a rewrite within one clock tick could look unchanged by those two
  // values. Five seconds rule that out.
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
}

TEST(ProgramDir, PathWithinComparesWholeComponents) {
  // The first path is the program folder, the second the backup's copy. Here the copy lies outside
  // the program folder, so its three rows can match only through the second path.
  const ProgramDirExclusions e{"/p/REAPER", "/r/Orvenast/backup/20260101T000000Z/program"};
  // OrvenastX and programs begin with the text of an excluded path but are different components,
  // so a plain prefix test would fail on them. The settings names count directly in the program
  // folder: Plugins/reaper.ini is a program file. In ReaPack, registry.db is excluded while
  // other.db is not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/p/REAPER/Orvenast", true},
      {"/p/REAPER/Orvenast/journal/x.json", true},
      {"/p/REAPER/OrvenastX/a", false},
      {"/p/REAPER/reaper.ini", true},
      {"/p/REAPER/reaper-kb.ini", true},
      {"/p/REAPER/reaper-menu.ini", true},
      {"/p/REAPER/reapack.ini", true},
      {"/p/REAPER/ReaPack/registry.db", true},
      {"/p/REAPER/ReaPack/other.db", false},
      {"/p/REAPER/Plugins/reaper.ini", false},
      {"/p/REAPER/reaper", false},
      {"/r/Orvenast/backup/20260101T000000Z/program", true},
      {"/r/Orvenast/backup/20260101T000000Z/program/reaper", true},
      {"/r/Orvenast/backup/20260101T000000Z/programs", false},
  };
  for (const auto& [path, excluded] : cases) EXPECT_EQ(path_within(e, path), excluded) << path;
}

TEST(ProgramDir, ListsRegularFilesInByteOrderWithoutLinksOrFifos) {
  TempDir dir;
  // The files are made out of order, and B (0x42) must come before z (0x7A), which a listing that
  // ignores case would turn round.
  write_file(dir / "b", "");
  write_file(dir / "a/z", "");
  write_file(dir / "a/B", "");
  write_file(dir / "outside/f", "");
  // A walk that followed this link would list outside/f a second time as a/linked-dir/f.
  fs::create_symlink(dir / "outside", dir / "a/linked-dir");
  fs::create_symlink(dir / "b", dir / "c");
  // Opening a FIFO for reading can block until a writer appears, so a listing that let one through
  // could hang whatever reads the files later.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  std::vector<std::string> files;
  ASSERT_TRUE(list_files_recursive(dir.path(), dir.path(), files));
  EXPECT_EQ(files, (std::vector<std::string>{"a/B", "a/z", "b", "outside/f"}));

  // The folder to walk is the second argument. It does not exist, and the error has to name that
  // path rather than the base folder.
  const auto missing = list_files_recursive(dir.path(), dir / "none", files);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_NE(missing.error().message().find((dir / "none").string()), std::string::npos);
}

// A portable installation: the program folder is also the resource folder.
struct PortableFolder {
  // Members are initialised in the order of declaration, and each initialiser reads the member
  // above it: program needs dir, and copy needs program.
  TempDir dir;
  fs::path program = dir / "REAPER";
  // The copy lies inside the folder being saved. Without the exclusion of Orvenast a backup would
  // meet its own output.
  fs::path copy = program_copy_dir(program / "Orvenast/backup/20260102T030405Z");

  PortableFolder() {
    // Both 0755 and 0644 occur among the program files, so a copy that gave every file one mode
    // would be noticed.
    write_mode(program / "reaper", "old reaper", 0755);
    write_mode(program / "libSwell.so", "swell", 0644);
    write_mode(program / "Plugins/reaper_host.so", "host", 0755);
    write_file(program / "whatsnew.txt", "v7.28");
    for (const char* name : {"reaper.ini", "reaper-kb.ini", "reaper-menu.ini", "reapack.ini",
                             "ReaPack/registry.db", "Orvenast/state.json"}) {
      // Each of these files holds its own name as content. Later tests use that to check that a
      // file is untouched and to compute a digest that matches it.
      write_file(program / name, name);
    }
    // This file is outside the program folder but can be reached from inside it through the link
    // made next. It must survive every restore.
    write_file(dir / "elsewhere/secret", "secret");
    fs::create_symlink(dir / "elsewhere", program / "linked");
    ::mkfifo((program / "pipe").c_str(), 0644);
  }

  // What the backup_program_dir step does before an installer runs.
  void save() const { ASSERT_TRUE(backup_program_dir(program, copy, CancelFlag{})); }
};

TEST(ProgramDir, BackupCopiesProgramFilesWithModesAndWritesACompactSortedManifest) {
  PortableFolder f;
  f.save();
  EXPECT_EQ(file_tree(f.copy).size(), 5u);  // four program files and the manifest
  // The tree maps a relative path to a pair of bytes and mode, so one comparison checks both.
  EXPECT_EQ(file_tree(f.copy)["reaper"], std::make_pair(std::string("old reaper"), 0755u));
  EXPECT_EQ(file_tree(f.copy)["libSwell.so"].second, 0644u);
  EXPECT_FALSE(fs::exists(f.copy / "reaper.ini"));
  EXPECT_FALSE(fs::exists(f.copy / "linked"));

  struct stat info {};
  ASSERT_EQ(::stat((f.program / "reaper").c_str(), &info), 0);
  // The expected time is whole seconds times 1,000,000,000 plus the nanoseconds: 2 s and 7 ns give
  // 2000000007. It comes from stat because the clock of std::filesystem need not count from the
  // Unix epoch.
  const auto ns = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000000000u +
                  static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
  const std::string manifest = read_file(program_manifest_path(f.copy));
  // None of the four paths contains a space, so a space found here could come only from JSON
  // formatting.
  EXPECT_EQ(manifest.find(' '), std::string::npos);
  // Searching backwards from position 0 makes this a test of the beginning. Plugins comes first
  // because P (0x50) sorts before the lower-case letters, and 4 is the size of "host".
  EXPECT_EQ(manifest.rfind("{\"Plugins/reaper_host.so\":[4,", 0), 0u) << manifest;
  // An entry is an array of size, time and SHA-256 of the content; "old reaper" has 10 bytes.
  EXPECT_NE(manifest.find(fmt::format("\"reaper\":[10,{},\"{}\"]", ns, sha256_hex("old reaper"))),
            std::string::npos)
      << manifest;
  const auto libswell = manifest.find("\"libSwell.so\"");
  const auto reaper = manifest.find("\"reaper\"");
  const auto whatsnew = manifest.find("\"whatsnew.txt\"");
  EXPECT_LT(libswell, reaper);
  EXPECT_LT(reaper, whatsnew);
}

TEST(ProgramDir, BackupStopsBetweenFilesOnCancel) {
  PortableFolder f;
  CancelFlag cancel;
  // The flag is set before the call, so the backup has to notice it without any outside timing.
  cancel.set();
  const auto done = backup_program_dir(f.program, f.copy, cancel);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::Cancelled);
  // A cancelled backup must not leave a manifest. Comparison needs one and fails without it, so a
  // partial copy is not taken for a full one.
  EXPECT_FALSE(fs::exists(program_manifest_path(f.copy)));
}

TEST(ProgramDir, InstallerRunIsComparedAndRestoredByteForByteWithModes) {
  PortableFolder f;
  f.save();
  // Taken after save(), because the backup itself adds files below the program folder. An earlier
  // tree would differ from the restored one by those files.
  const auto before = file_tree(f.program);

  // What an installer does: rewrites the program, adds a plug-in in a new
  // folder, removes a library; it also rewrote a settings file.
  write_mode(f.program / "reaper", "new reaper", 0755);
  touch_later(f.program / "reaper");
  write_mode(f.program / "Plugins/new/new.so", "new plugin", 0755);
  fs::remove(f.program / "libSwell.so");
  // The settings file is changed too, yet it must appear in none of the four lists checked below.
  write_file(f.program / "reaper.ini", "rewritten");
  const ProgramDirExclusions e{f.program, f.copy};
  const auto diff = compare_program_folder(f.program, f.copy, e);
  ASSERT_TRUE(diff) << diff.error().message();
  // The digest is that of the installer's bytes, not of the saved ones. The restore uses it to
  // tell whether the file still is what the comparison saw.
  EXPECT_EQ(diff->restored, (std::vector<PathDigest>{{"reaper", sha256_hex("new reaper")}}));
  EXPECT_EQ(diff->created,
            (std::vector<PathDigest>{{"Plugins/new/new.so", sha256_hex("new plugin")}}));
  EXPECT_EQ(diff->removed, (std::vector<std::string>{"libSwell.so"}));
  EXPECT_TRUE(diff->polluted.empty());

  // The returned list names the paths that were left as they are; empty means that everything in
  // the diff was undone.
  const auto left = restore_program_folder(f.program, f.copy, *diff);
  ASSERT_TRUE(left) << left.error().message();
  EXPECT_TRUE(left->empty());
  // The old settings entry is put into this tree so that one map comparison can cover all other
  // paths, including their modes.
  auto after = file_tree(f.program);
  after["reaper.ini"] = before.at("reaper.ini");  // a settings file is never put back
  EXPECT_EQ(read_file(f.program / "reaper.ini"), "rewritten");
  EXPECT_EQ(after, before);
  // Removing the created new.so empties its folder, which then goes as well. Plugins still holds
  // reaper_host.so and stays.
  EXPECT_FALSE(fs::exists(f.program / "Plugins/new"));
  EXPECT_TRUE(fs::exists(f.program / "Plugins"));
  EXPECT_EQ(read_file(f.dir / "elsewhere/secret"), "secret");
}

TEST(ProgramDir, RestoreLeavesWhatChangedAfterTheInstallerAndReportsIt) {
  PortableFolder f;
  f.save();
  write_file(f.program / "reaper", "new reaper");
  touch_later(f.program / "reaper");
  write_file(f.program / "Plugins/new.so", "new");
  const auto diff = compare_program_folder(f.program, f.copy, {f.program, f.copy});
  ASSERT_TRUE(diff);
  // These edits come after the comparison, so the digests in the diff no longer match the files.
  // Overwriting one or deleting the other would lose the user's work.
  write_file(f.program / "reaper", "edited by the user");
  write_file(f.program / "Plugins/new.so", "edited too");
  const auto left = restore_program_folder(f.program, f.copy, *diff);
  ASSERT_TRUE(left);
  // The order follows the diff, restored files before created ones. Sorting by bytes would put
  // Plugins/new.so first.
  EXPECT_EQ(*left, (std::vector<std::string>{"reaper", "Plugins/new.so"}));
  EXPECT_EQ(read_file(f.program / "reaper"), "edited by the user");
  EXPECT_EQ(read_file(f.program / "Plugins/new.so"), "edited too");
}

// An installer run stopped half-way, then files saved by the user: from the
// package's list only the files still holding the package's bytes go back.
TEST(ProgramDir, AStoppedInstallerRunTakesBackOnlyThePackagesOwnFiles) {
  constexpr std::string_view kKeep = "=";    // as saved before the run
  constexpr std::string_view kAbsent = "-";  // no file there
  struct Case {
    std::string rel;
    std::optional<std::string> packaged;  // the package's bytes; none: not in the package
    std::string_view now;                 // after the stop and the user's saves
    std::string_view after;               // after the undo
    bool listed;
  };
  // Three things decide a row: whether the file still holds the package's bytes, whether the
  // backup has the path, and whether that copy is intact. reaper matches and has a copy, so the
  // old bytes return. new.so matches but was never saved, so it is deleted. whatsnew.txt holds
  // "v7.29, edited" instead of "v7.29", so it stays and is listed. damaged.so matches, but its
  // copy is bad, so it stays too.
  const std::vector<Case> cases = {
      {"reaper", "new reaper", "new reaper", "old reaper", false},
      {"libSwell.so", "new swell", kKeep, "swell", false},  // not reached
      {"Plugins/new/new.so", "new plugin", "new plugin", kAbsent, false},
      {"Plugins/later.so", "later", kAbsent, kAbsent, false},  // not reached
      {"whatsnew.txt", "v7.29", "v7.29, edited", "v7.29, edited", true},
      {"Plugins/reaper_host.so", "host 2", kAbsent, kAbsent, true},  // deleted by the user
      {"damaged.so", "d2", "d2", "d2", true},                         // its copy is damaged
      {"Scripts/mine.lua", std::nullopt, "mine, saved", "mine, saved", true},
      {"Scripts/brand_new.lua", std::nullopt, "brand new", "brand new", true},
      {"Projects/kept.rpp", std::nullopt, kKeep, "kept", false},
      {"Projects/gone.rpp", std::nullopt, kAbsent, kAbsent, true},
      // A list naming what no package writes leaves it.
      {"reaper.ini", "reaper.ini", kKeep, "reaper.ini", true},
      {"../elsewhere/secret", "secret", kKeep, "secret", true},
      {"linked/secret", "secret", kKeep, "secret", true},
  };
  PortableFolder f;
  for (const char* rel : {"damaged.so", "Scripts/mine.lua", "Projects/kept.rpp", "Projects/gone.rpp"}) {
    // The content is the file name without folder and extension, so Projects/kept.rpp holds
    // "kept", as its row expects.
    write_file(f.program / rel, fs::path(rel).stem().string());
  }
  // The extra files must exist before this call; otherwise the backup would not know them and they
  // would count as new.
  f.save();
  // Only the copy is changed. The manifest still has the digest of "damaged", so the copy no
  // longer fits its entry.
  write_file(f.copy / "damaged.so", "x");
  PackageFiles package;
  for (const Case& c : cases) {
    if (c.packaged) package.emplace_back(c.rel, sha256_hex(*c.packaged));
    if (c.now == kAbsent) {
      // Removing a path that does not exist returns false without an error, so rows such as
      // Plugins/later.so, which never had a file, need no special case.
      fs::remove(f.program / c.rel);
    } else if (c.now != kKeep) {
      write_file(f.program / c.rel, c.now);
      touch_later(f.program / c.rel);
    }
  }
  // The list is stored with the backup, and restore_package_files reads it from there. It
  // therefore needs only the two folders, even in a later process.
  ASSERT_TRUE(write_package_files(f.copy, package));
  std::vector<std::string> listed;
  for (const Case& c : cases) {
    if (c.listed) listed.push_back(c.rel);
  }
  // The undo reports its paths sorted, while the table is grouped by situation.
  std::ranges::sort(listed);

  // Twice: an undo killed half-way is done again.
  for (int round = 0; round < 2; ++round) {
    // In the second round reaper already holds "old reaper", which is not the package's content.
    // That has to count as done, not as a user's edit, or the list would grow.
    const auto left = restore_package_files(f.program, f.copy);
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_EQ(*left, listed) << round;
    for (const Case& c : cases) {
      if (c.after == kAbsent) {
        EXPECT_FALSE(fs::exists(f.program / c.rel)) << c.rel;
      } else {
        EXPECT_EQ(read_file(f.program / c.rel), c.after) << c.rel;
      }
    }
    // The bytes alone are not enough: the program must get its executable mode back from the
    // backup.
    EXPECT_EQ(file_tree(f.program)["reaper"].second, 0755u);
    EXPECT_FALSE(fs::exists(f.program / "Plugins/new"));
  }
}

TEST(ProgramDir, WithoutAPackageListNothingIsTakenBackAndEveryDifferenceIsListed) {
  PortableFolder f;
  f.save();
  write_file(f.program / "reaper", "new reaper");
  touch_later(f.program / "reaper");
  write_file(f.program / "Plugins/new.so", "new");
  // Taken after the changes, so an equal tree later on means that the restore wrote nothing.
  const auto before = file_tree(f.program, "Orvenast/");
  const auto left = restore_package_files(f.program, f.copy);
  ASSERT_TRUE(left) << left.error().message();
  // These paths are sorted by bytes, P before r, unlike the result of restore_program_folder,
  // which follows the diff.
  EXPECT_EQ(*left, (std::vector<std::string>{"Plugins/new.so", "reaper"}));
  EXPECT_EQ(file_tree(f.program, "Orvenast/"), before);

  // A missing list is a normal case with a result, but a list that cannot be read is an error. []
  // is valid JSON and fails only because it is no object.
  write_file(program_package_path(f.copy), "[]");
  const auto unreadable = restore_package_files(f.program, f.copy);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "parse program package list: " +
                                              program_package_path(f.copy).string() +
                                              ": not a JSON object");
  EXPECT_EQ(file_tree(f.program, "Orvenast/"), before);
}

TEST(ProgramDir, DamagedCopiesArePollutedAndManifestValuesThatAreNoArrayMeanCreated) {
  PortableFolder f;
  f.save();
  // Same size, later time, intact copy: restored.
  write_file(f.program / "whatsnew.txt", "v7.29");
  touch_later(f.program / "whatsnew.txt");
  // Changed with a damaged copy, removed with a damaged copy: polluted.
  write_file(f.program / "reaper", "new");
  // Here the copy is damaged while the manifest still describes the original, so there is nothing
  // intact to put back.
  write_file(f.copy / "reaper", "damaged");
  fs::remove(f.program / "libSwell.so");
  write_file(f.copy / "libSwell.so", "damaged");
  // A value that is no array counts as absent.
  std::string manifest = read_file(program_manifest_path(f.copy));
  // Position 1 is just behind the opening brace, and the trailing comma joins the new pairs to the
  // existing ones. The second key points outside the folder and must not turn up in any of the
  // lists below.
  manifest.insert(1, "\"Plugins/odd.so\":{},\"../../outside\":[1,2,null],");
  write_file(program_manifest_path(f.copy), manifest);
  write_file(f.program / "Plugins/odd.so", "odd");

  const auto diff = compare_program_folder(f.program, f.copy, {f.program, f.copy});
  ASSERT_TRUE(diff) << diff.error().message();
  EXPECT_EQ(diff->restored, (std::vector<PathDigest>{{"whatsnew.txt", sha256_hex("v7.29")}}));
  EXPECT_EQ(diff->created, (std::vector<PathDigest>{{"Plugins/odd.so", sha256_hex("odd")}}));
  EXPECT_EQ(diff->removed, std::vector<std::string>{});
  // Changed files come before removed ones, so reaper precedes libSwell.so although l sorts before
  // r.
  EXPECT_EQ(diff->polluted, (std::vector<std::string>{"reaper", "libSwell.so"}));
}

TEST(ProgramDir, AManifestThatIsNoJsonObjectFailsTheComparison) {
  PortableFolder f;
  f.save();
  const fs::path manifest = program_manifest_path(f.copy);
  // [] and null are valid JSON of the wrong type, whereas the text that breaks off after a colon
  // is no JSON at all. Both kinds must end as a Parse error that begins with the manifest's path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "not a JSON object"}, {"{\"a\":", ""}, {"", ""}, {"null", "not a JSON object"}};
  for (const auto& [text, reason] : cases) {
    write_file(manifest, text);
    const auto diff = compare_program_folder(f.program, f.copy, {f.program, f.copy});
    ASSERT_FALSE(diff) << text;
    EXPECT_EQ(diff.error().kind(), ErrorKind::Parse);
    EXPECT_EQ(diff.error().message().rfind("parse program manifest: " + manifest.string() + ": ",
                                           0),
              0u)
        << diff.error().message();
    EXPECT_NE(diff.error().message().find(reason), std::string::npos);
  }
  // A manifest that is gone is reported as Io, which callers can tell from one that is there but
  // broken.
  fs::remove(manifest);
  const auto missing = compare_program_folder(f.program, f.copy, {f.program, f.copy});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

TEST(ProgramDir, RestoreRefusesPathsOutsideExcludedOrThroughLinks) {
  PortableFolder f;
  f.save();
  // The copy gets files under the refused paths, so a restore that accepted them would have
  // something to write and the damage would show.
  write_file(f.copy / "linked/secret", "planted");
  write_file(f.copy / "reaper.ini", "planted");
  // This is the digest of what the file really holds. The check for later edits would pass, which
  // leaves the path itself as the reason to refuse.
  const std::string victim = sha256_hex("secret");
  ProgramFolderDiff hostile;
  hostile.restored = {{"../elsewhere/secret", victim}, {"linked/secret", victim}};
  // Created files are deleted by a restore, so these name paths it must not delete. An absolute
  // path matters because joining it to a folder with the / operator drops the folder.
  hostile.created = {{"reaper.ini", sha256_hex("reaper.ini")},
                     {"Orvenast/state.json", sha256_hex("Orvenast/state.json")},
                     {"/etc/hostname", ""}};
  hostile.removed = {"reaper.ini", "linked/secret"};
  const auto left = restore_program_folder(f.program, f.copy, hostile);
  ASSERT_TRUE(left);
  // Two restored, three created and two removed paths make 7: each one is refused and reported.
  EXPECT_EQ(left->size(), 7u);
  EXPECT_EQ(read_file(f.dir / "elsewhere/secret"), "secret");
  EXPECT_EQ(read_file(f.program / "reaper.ini"), "reaper.ini");
  EXPECT_EQ(read_file(f.program / "Orvenast/state.json"), "Orvenast/state.json");
}

TEST(ProgramDir, CopyKeepsModeAndTimeAndRefusesLinksAndFifos) {
  TempDir dir;
  // 0750 is not a usual default for new files, so it can hardly appear on the copy by chance.
  write_mode(dir / "tool", "x", 0750);
  fs::last_write_time(dir / "tool", fs::file_time_type(std::chrono::seconds(1'700'000'000)));
  write_file(dir / "victim", "keep");
  // The target is a link to another file. Writing through it would overwrite victim; the copy has
  // to take the place of the link itself.
  fs::create_symlink(dir / "victim", dir / "to");
  ASSERT_TRUE(copy_program_file(dir / "tool", dir / "to"));
  EXPECT_EQ(read_file(dir / "victim"), "keep");
  EXPECT_EQ(file_tree(dir.path())["to"], std::make_pair(std::string("x"), 0750u));
  EXPECT_EQ(fs::last_write_time(dir / "to"), fs::last_write_time(dir / "tool"));

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  fs::create_symlink(dir / "tool", dir / "link");
  for (const char* from : {"fifo", "link"}) {
    const auto copied = copy_program_file(dir / from, dir / "out");
    ASSERT_FALSE(copied) << from;
    EXPECT_EQ(copied.error().kind(), ErrorKind::Io);
  }
  // The refusal must come before anything appears under the target name.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// A copy that cannot be renamed into place is removed: nothing but the
// source is left in the folder, and the target keeps what it held.
TEST(ProgramDir, ACopyThatCannotBeRenamedLeavesNoTemporaryFile) {
  TempDir dir;
  write_file(dir / "tool", "new");
  write_file(dir / "to", "old");
  {
    // The fault lasts as long as this object, so the block ends it before the folder is examined.
    // EIO is 5 on Linux, the number in the expected message.
    test::InjectedFileFaults faults({.rename = EIO});
    const auto copied = copy_program_file(dir / "tool", dir / "to");
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().message(), "io " + (dir / "to").string() + ": Input/output error (os error 5)");
  }
  // The modes are dropped, since only names and bytes matter here. A leftover temporary file would
  // show as a third key.
  std::map<std::string, std::string> left;
  for (const auto& [rel, file] : file_tree(dir.path())) left[rel] = file.first;
  EXPECT_EQ(left, (std::map<std::string, std::string>{{"to", "old"}, {"tool", "new"}}));
}

TEST(ProgramDir, RealPortableFolderIsSavedWithoutItsSettingsAndComparesUnchanged) {
  ORVN_REQUIRE_REALDATA(realdata);
  TempDir dir;
  const fs::path program = dir / "REAPER";
  // The test works on its own copy, because the backup writes below the program folder and the
  // shared data must stay unchanged.
  fs::copy(realdata / "portable-win64", program, fs::copy_options::recursive);
  const fs::path copy = program_copy_dir(program / "Orvenast/backup/20261216T000000Z");
  ASSERT_TRUE(backup_program_dir(program, copy, CancelFlag{}));
  const std::string manifest = read_file(program_manifest_path(copy));
  // The quotes tie a name to the whole key, so a file of that name in a subfolder would not match.
  // "Orvenast/ has only the opening quote and so matches any key that begins there.
  for (const char* settings : {"\"reaper.ini\"", "\"reaper-kb.ini\"", "\"reapack.ini\"",
                               "\"ReaPack/registry.db\"", "\"Orvenast/"}) {
    EXPECT_EQ(manifest.find(settings), std::string::npos) << settings;
  }
  EXPECT_NE(manifest.find("\"whatsnew.txt\":["), std::string::npos);
  // This file is saved although it is an .ini file in the program folder: the ending alone does
  // not make a file a setting.
  EXPECT_NE(manifest.find("\"reaper-mouse.ini\":["), std::string::npos);
  const auto diff = compare_program_folder(program, copy, {program, copy});
  ASSERT_TRUE(diff) << diff.error().message();
  // A default diff has nothing in its lists, so this one comparison shows that no file counts as
  // restored, created, removed or polluted.
  EXPECT_EQ(*diff, ProgramFolderDiff{});
}

}  // namespace
}  // namespace orvn
