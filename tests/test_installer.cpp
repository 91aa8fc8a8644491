// The run_reaper_installer step: the Linux install from REAPER's tarball
// with its roll-back, and the Windows algorithm on a scripted host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>

#include "detect.hpp"
#include "exec/installer.hpp"
#include "exec/journal_files.hpp"
#include "exec/undo.hpp"
#include "manager/digest.hpp"
#include "manager/folders.hpp"
#include "manager/platform.hpp"
#include "support/archive_fixtures.hpp"
#include "support/killed_child.hpp"
#include "support/testutil.hpp"

namespace orvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::TarItem;
using test::TempDir;
using test::write_file;

// Turns success into "<ok>", so one comparison covers both outcomes and a failed check prints the
// message.
std::string error_text(const Status& s) { return s ? "<ok>" : s.error().message(); }
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? "<ok>" : r.error().message();
}

using Tree = test::FileTree;

// The program folder's files, the run's step backups aside.
Tree tree(const fs::path& root) { return test::file_tree(root, "Orvenast/backup/"); }

std::vector<TarItem> reaper_tarball(std::string_view version) {
  return {{"reaper_linux_x86_64/", "", AE_IFDIR, 0755},
          {"reaper_linux_x86_64/install-reaper.sh", "#!/bin/sh\n", AE_IFREG, 0755},
          {"reaper_linux_x86_64/REAPER/", "", AE_IFDIR, 0755},
          {"reaper_linux_x86_64/REAPER/reaper", "ELF " + std::string(version), AE_IFREG, 0755},
          {"reaper_linux_x86_64/REAPER/libSwell.so", "swell", AE_IFREG, 0644},
          {"reaper_linux_x86_64/REAPER/Plugins/", "", AE_IFDIR, 0755},
          {"reaper_linux_x86_64/REAPER/Plugins/reaper_host.so", "host", AE_IFREG, 0755},
          {"reaper_linux_x86_64/REAPER/whatsnew.txt",
           "v" + std::string(version) + " - December 2026\n  + news\n", AE_IFREG, 0644}};
}

// The paths are built from dir, so dir must stay the first member: members are initialised in the
// order of their declaration. Being first, it is also destroyed last.
struct Stage {
  TempDir dir;
  fs::path stage = dir / "stage";
  fs::path program = dir / "REAPER";
  fs::path backup = program / "Orvenast/backup/20261216T120000Z";
  CancelFlag cancel;
  LinuxReaperInstaller installer;

  // Creates just the stage folder. The program folder stays absent unless a test makes it, which
  // is how the new-installation test starts.
  Stage() { fs::create_directories(stage); }

  // Runs the step without a write-ahead callback. A test that passes reversible and wants a
  // recorded diff must call backup_program_dir first.
  Result<UndoInfo> run(const std::string& name, bool reversible, bool portable = true) {
    return run_reaper_installer({name, portable, program.string(), reversible}, stage, backup,
                                installer, cancel);
  }

  // An existing portable 7.28 with the user's settings.
  void existing_728() {
    // The files cover what an update meets: three that the package replaces, old-only.txt that the
    // package lacks, two settings files, and a file in the working folder.
    write_file(program / "reaper", "ELF 7.28");
    fs::permissions(program / "reaper", fs::perms(0755));
    write_file(program / "libSwell.so", "old swell");
    write_file(program / "whatsnew.txt", "v7.28 - December 9 2024\n");
    write_file(program / "old-only.txt", "gone in 7.29");
    write_file(program / "reaper.ini", "[REAPER]\nlastwnd=1\n");
    write_file(program / "reaper-kb.ini", "KEY 1 65 _SWS 0\n");
    write_file(program / "Orvenast/state.json", "{}");
    // The installer writes newer files; their times differ from the backup's.
    for (const auto& e : fs::recursive_directory_iterator(program)) {
      if (e.is_regular_file()) {
        // A fixed old time makes the manifest predictable: 1,600,000,000 s appear there as
        // 1600000000000000000 ns. It also differs from the time of whatever is written later.
        fs::last_write_time(e.path(), std::chrono::file_clock::from_sys(std::chrono::sys_seconds(
                                          std::chrono::seconds(1'600'000'000))));
      }
    }
  }
};

TEST(LinuxInstaller, NewPortableFolderGetsTheProgramAnEmptyIniAndDetectsItsVersion) {
  Stage s;
  test::make_tar_xz(s.stage / "reaper729_linux_x86_64.tar.xz", reaper_tarball("7.29"));
  const auto undo = s.run("reaper729_linux_x86_64.tar.xz", false);
  ASSERT_EQ(error_text(undo), "<ok>");
  EXPECT_TRUE(std::holds_alternative<undo::None>(*undo));
  const Tree t = tree(s.program);
  // Masking with 0022 takes away the write bits of group and others. 0755 has neither, so the
  // expected mode is still 0755.
  EXPECT_EQ(t.at("reaper"), std::make_pair(std::string("ELF 7.29"), 0755u & ~0022u));
  // This tarball holds no reaper.ini; the installer makes the empty one, with mode 0644, for a
  // portable folder.
  EXPECT_EQ(t.at("reaper.ini"), std::make_pair(std::string(), 0644u));
  EXPECT_TRUE(t.contains("Plugins/reaper_host.so"));
  EXPECT_FALSE(t.contains("install-reaper.sh"));
  // Asks the system itself whether the program may be executed, besides comparing the mode bits.
  EXPECT_EQ(::access((s.program / "reaper").c_str(), X_OK), 0);
  const auto version = detect_reaper_version(s.program, build_platform());
  ASSERT_TRUE(version);
  EXPECT_EQ(version->version.text, "7.29");
}

TEST(LinuxInstaller, UpdateOfAPortableFolderIsRecordedAndUndoneByteForByteWithModes) {
  Stage s;
  s.existing_728();
  // The copy must be taken before the step runs, since it is what the diff is compared with and
  // what the undo restores from.
  ASSERT_TRUE(backup_program_dir(s.program, program_copy_dir(s.backup), s.cancel));
  const std::string manifest = read_file(program_manifest_path(program_copy_dir(s.backup)));
  // The manifest must begin with this text, as rfind at position 0 finds a prefix. An entry holds
  // size, time in nanoseconds and digest; "old swell" is 9 bytes long.
  EXPECT_EQ(manifest.rfind("{\"libSwell.so\":[9,1600000000000000000,\"" + sha256_hex("old swell") +
                               "\"],\"old-only.txt\":",
                           0),
            0u)
      << manifest;
  // Taken after the backup, which adds files under Orvenast/backup/; tree() leaves those out, so
  // the comparisons below see just the installation.
  const Tree before = tree(s.program);
  auto package = reaper_tarball("7.29");
  // A package's own settings files never replace the user's.
  package.push_back({"reaper_linux_x86_64/REAPER/reaper.ini", "[REAPER]\npackaged=1\n"});
  package.push_back({"reaper_linux_x86_64/REAPER/Orvenast/state.json", "[]"});
  test::make_tar_xz(s.stage / "reaper729_linux_x86_64.tar.xz", package);

  const auto undo = s.run("reaper729_linux_x86_64.tar.xz", true);
  ASSERT_EQ(error_text(undo), "<ok>");
  const auto& diff = std::get<undo::ProgramDirDiff>(*undo);
  EXPECT_EQ(diff.dir, s.program.string());
  EXPECT_EQ(diff.backup, program_copy_dir(s.backup).string());
  // The digests are those of the new content, what the installer left, not of the saved old files.
  // The old bytes are in the copy named by diff.backup.
  EXPECT_EQ(diff.restored, (std::vector<PathDigest>{{"libSwell.so", sha256_hex("swell")},
                                                    {"reaper", sha256_hex("ELF 7.29")},
                                                    {"whatsnew.txt", sha256_hex(read_file(
                                                                         s.program /
                                                                         "whatsnew.txt"))}}));
  // The package's own reaper.ini and Orvenast/state.json appear in neither list, because they were
  // not installed.
  EXPECT_EQ(diff.created,
            (std::vector<PathDigest>{{"Plugins/reaper_host.so", sha256_hex("host")}}));
  EXPECT_TRUE(diff.removed.empty());  // an installer adds and replaces; it removes nothing here
  EXPECT_TRUE(diff.polluted.empty());
  // The settings and the working folder are as they were.
  for (const char* name : {"reaper.ini", "reaper-kb.ini", "Orvenast/state.json"}) {
    EXPECT_EQ(tree(s.program).at(name), before.at(name)) << name;
  }

  // The undo gets the recorded lists and the copy, and returns what it had to leave alone; here
  // that is nothing.
  const auto left = restore_program_folder(
      diff.dir, diff.backup, {diff.restored, diff.created, diff.removed, diff.polluted});
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  // Compares content and modes of the whole folder. The Plugins folder, which the installer made,
  // must go as well once its one file is removed.
  EXPECT_EQ(tree(s.program), before);
  EXPECT_FALSE(fs::exists(s.program / "Plugins"));
}

// What an undo of a run killed while the installer copies needs is on disk
// before the installer writes its first file: the package's list, then the
// record naming the copy.
TEST(LinuxInstaller, ThePackagesListAndTheRecordAreWrittenBeforeAnyFile) {
  Stage s;
  s.existing_728();
  const fs::path copy = program_copy_dir(s.backup);
  ASSERT_TRUE(backup_program_dir(s.program, copy, s.cancel));
  const Tree before = tree(s.program);
  auto package = reaper_tarball("7.29");
  package.push_back({"reaper_linux_x86_64/REAPER/reaper.ini", "[REAPER]\npackaged=1\n"});
  package.push_back({"reaper_linux_x86_64/REAPER/Orvenast/state.json", "[]"});
  test::make_tar_xz(s.stage / "r.tar.xz", package);
  const step::RunReaperInstaller step{"r.tar.xz", true, s.program.string(), true};

  // Collects each call of the write-ahead callback together with the package list as it is on disk
  // at that moment, so the order of the two writes can be checked afterwards.
  std::vector<std::pair<UndoInfo, std::string>> ahead;
  const auto undo = run_reaper_installer(step, s.stage, s.backup, s.installer, s.cancel,
                                         [&](const UndoInfo& record) {
                                           // The callback must run while the program folder is
                                           // still untouched; a record that came after the first
                                           // copied file would leave that file unknown to an undo.
                                           EXPECT_EQ(tree(s.program), before);
                                           ahead.emplace_back(record, read_file(program_package_path(copy)));
                                           // Success lets the step go on to the installer.
                                           return Status{};
                                         });
  ASSERT_EQ(error_text(undo), "<ok>");
  ASSERT_EQ(ahead.size(), 1u);
  // The early record names just the folder and its copy. Its four lists are empty because nothing
  // has been written yet; the result returned at the end has them filled.
  EXPECT_EQ(ahead[0].first, UndoInfo(undo::ProgramDirDiff{s.program.string(), copy.string(), {}, {}, {}, {}}));
  // The guarded paths are no files of the package's; whatsnew.txt as the package holds it.
  EXPECT_EQ(ahead[0].second,
            fmt::format(R"({{"Plugins/reaper_host.so":"{}","libSwell.so":"{}","reaper":"{}","whatsnew.txt":"{}"}})",
                        sha256_hex("host"), sha256_hex("swell"), sha256_hex("ELF 7.29"),
                        sha256_hex(read_file(s.program / "whatsnew.txt"))));
  EXPECT_EQ(std::get<undo::ProgramDirDiff>(*undo).created,
            (std::vector<PathDigest>{{"Plugins/reaper_host.so", sha256_hex("host")}}));

  // A list that cannot be written stops the step before its record and its first file.
  Stage blocked;
  blocked.existing_728();
  ASSERT_TRUE(backup_program_dir(blocked.program, program_copy_dir(blocked.backup), blocked.cancel));
  // A non-empty folder stands where the package's list should be written, so the write fails.
  fs::create_directories(program_package_path(program_copy_dir(blocked.backup)) / "x");
  const Tree untouched = tree(blocked.program);
  test::make_tar_xz(blocked.stage / "r.tar.xz", reaper_tarball("7.29"));
  // Stays false if the step gives up at the list: the callback must not be reached, and the
  // program folder must look as before.
  bool written_ahead = false;
  const auto refused = run_reaper_installer({"r.tar.xz", true, blocked.program.string(), true},
                                            blocked.stage, blocked.backup, blocked.installer,
                                            blocked.cancel, [&](const UndoInfo&) {
                                              written_ahead = true;
                                              return Status{};
                                            });
  EXPECT_FALSE(refused);
  EXPECT_FALSE(written_ahead);
  EXPECT_EQ(tree(blocked.program), untouched);
}

// --- a run killed while the installer copies ---------------------------------

// The Linux installer stopped by a kill -9 right after `last` was renamed
// into place, or before its first file when `last` is empty.
class KilledInstaller final : public ReaperInstaller {
 public:
  // kill_here is expected to end the process. The test hands in the function it gets from
  // run_killed_in_child.
  KilledInstaller(std::string last, std::function<void()> kill_here)
      : last_(std::move(last)), kill_here_(std::move(kill_here)) {}
  Result<fs::path> target_for(const std::string& target_dir, bool portable) const override {
    return linux_.target_for(target_dir, portable);
  }
  // Does the real preparation and keeps a copy of the package's file list, which install() walks
  // through. The result can be an error or hold no list; in both cases files_ stays empty.
  Result<std::optional<PackageFiles>> prepare(const InstallerRun& run) override {
    auto files = linux_.prepare(run);
    if (files && *files) files_ = **files;
    return files;
  }
  Status install(const InstallerRun& run, const CancelFlag&) override {
    // Nothing is unpacked here, so prepare() must have run before: the files are taken from the
    // folder beside the package whose name ends in ".unpacked".
    const auto from = find_reaper_program_folder(run.installer.string() + ".unpacked");
    // Copies in the order of the package's list and stops after last_, so the files listed ahead
    // of it are in place too and the later ones are not.
    for (const auto& [rel, digest] : files_) {
      // An empty last_ stops before the first copy, so the folder is still as it was.
      if (last_.empty()) break;
      fs::create_directories((run.target_dir / rel).parent_path());
      if (!copy_program_file(*from / rel, run.target_dir / rel)) return fail(CoreError::other(rel));
      if (rel == last_) break;
    }
    // In a killed run nothing after this call happens: no result is returned, and no journal is
    // settled.
    kill_here_();
    return {};
  }

 private:
  LinuxReaperInstaller linux_;
  PackageFiles files_;
  std::string last_;
  std::function<void()> kill_here_;
};

// A portable folder updated by a run killed while the installer copies (or
// one that finished), then the user saves a script and a project and makes
// a script: the undo takes back what the installer wrote, and the user's
// files keep the user's bytes.
TEST(LinuxInstaller, AnUndoAfterAKilledInstallerKeepsWhatTheUserSavedSince) {
  struct Case {
    const char* what;
    // An empty string and no value differ: "" kills the run before its first file, while nullopt
    // lets the real installer finish.
    std::optional<std::string> last;  // the last file in place; none: the run finishes
    UndoResult answer;
  };
  const std::vector<std::string> users = {"Projects/song.rpp", "Scripts/brand_new.lua",
                                          "Scripts/mine.lua"};
  // A killed run counts no reverted step, as it never settled one; the finished run counts one.
  // The skipped list of the killed cases is filled in further down, once the folder's path is
  // known.
  const std::vector<Case> cases = {
      {"killed right after reaper", "reaper", {0, {}}},
      {"killed before the first file", "", {0, {}}},
      {"finished", std::nullopt, {1, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stage s;
    // Written before existing_728(), so these files get the same old time as the rest, and before
    // the backup. Scripts/brand_new.lua is left out on purpose: the user makes it after the run.
    write_file(s.program / "Scripts/mine.lua", "-- mine\n");
    write_file(s.program / "Projects/song.rpp", "<REAPER_PROJECT\n>\n");
    s.existing_728();
    ASSERT_TRUE(backup_program_dir(s.program, program_copy_dir(s.backup), s.cancel));
    // Leaves out the whole Orvenast folder, since the run and the undo write journals and backups
    // there.
    const Tree before = test::file_tree(s.program, "Orvenast/");
    test::make_tar_xz(s.stage / "r.tar.xz", reaper_tarball("7.29"));
    const Install install{.id = "p-test", .program_dir = s.program, .resource_dir = s.program};
    // The journal goes by the name of the backup folder, here 20261216T120000Z.
    const std::string id = s.backup.filename();
    const step::RunReaperInstaller step{"r.tar.xz", true, s.program.string(), true};
    // The journal's order of calls: write_ahead stores the bare record before the first file,
    // settle replaces it with the finished one, and write stores that. A kill inside the installer
    // skips the last two, so the journal on disk stays pending.
    const auto run = [&](ReaperInstaller& installer) {
      JournalWriter writer(journal_path(install, id), Journal{id, "t", install.id, "Update REAPER"});
      const auto undo = run_reaper_installer(
          step, s.stage, s.backup, installer, s.cancel,
          [&](const UndoInfo& record) { return writer.write_ahead({{step, record}}); });
      ASSERT_EQ(error_text(undo), "<ok>");
      ASSERT_TRUE(writer.settle({*undo}));
      ASSERT_TRUE(writer.write(Durability::RenameOnly));
    };
    if (c.last) {
      // The kill hits a child process, so the test itself survives. What the child held in memory
      // is lost with it, and everything checked below is read from disk.
      ASSERT_TRUE(test::run_killed_in_child([&](const std::function<void()>& kill_here) {
        KilledInstaller installer(*c.last, kill_here);
        run(installer);
      }));
    } else {
      run(s.installer);
    }
    // Overwrites the two old user files and creates the third, after the run has ended.
    for (const auto& rel : users) write_file(s.program / rel, "saved by the user: " + rel);
    // What the undo must leave behind: the folder before the run, with the three user files as
    // they are now.
    Tree expected = before;
    const Tree edited = test::file_tree(s.program, "Orvenast/");
    for (const auto& rel : users) expected[rel] = edited.at(rel);
    const auto journal = load_journal_file(journal_path(install, id));
    ASSERT_TRUE(journal);
    // pending_from is set just for a killed run; it marks that the journal's last step was never
    // settled.
    EXPECT_EQ(journal->pending_from.has_value(), c.last.has_value());

    UndoResult answer = c.answer;
    // After a kill the record has no lists of what was written, so the undo reports the user's
    // changed files, and then the step itself, as skipped. The finished run's lists name just the
    // installer's files, so there is nothing to report.
    if (c.last) {
      for (const auto& rel : users) answer.skipped.push_back((s.program / rel).string());
      answer.skipped.push_back("Run REAPER installer");
    }
    // Twice, the second as after an undo killed before it wrote its journal.
    for (int round = 0; round < 2; ++round) {
      const auto undone = undo_last_change(*journal, install);
      ASSERT_EQ(error_text(undone), "<ok>");
      // For a finished run the counts are checked in the first round alone. The folder is checked
      // in both, since repeating an undo must not change the result.
      if (c.last || round == 0) {
        EXPECT_EQ(undone->reverted, answer.reverted) << round;
        EXPECT_EQ(undone->skipped, answer.skipped) << round;
      }
      EXPECT_EQ(test::file_tree(s.program, "Orvenast/"), expected) << round;
      EXPECT_FALSE(fs::exists(s.program / "Plugins")) << round;
    }
  }
}

TEST(LinuxInstaller, FailuresRollTheProgramFolderBack) {
  struct Case {
    std::string name;
    std::vector<TarItem> items;
    std::function<void(Stage&)> prepare;
    std::string text;
  };
  auto no_program = reaper_tarball("7.29");
  // Index 3 is REAPER/reaper in reaper_tarball().
  no_program[3].mode = 0644;  // a reaper that is not executable is no program
  auto hostile = reaper_tarball("7.29");
  hostile.push_back({"../escape", "x"});
  // {program} and {stage} stand for folders that are known when the case runs; they are filled in
  // before the comparison.
  const std::vector<Case> cases = {
      {"r.tar.xz", reaper_tarball("7.29"), [](Stage& s) { s.cancel.set(); },
       "cancelled: installer stopped"},
      // A folder where the last file goes fails the copy after others were written.
      {"r.tar.xz", reaper_tarball("7.29"),
       [](Stage& s) {
         // The file gives way to a folder with something in it, which the copy cannot replace. By
         // then other files have been written, so this case needs a real roll-back.
         fs::remove(s.program / "whatsnew.txt");
         fs::create_directories(s.program / "whatsnew.txt/x");
       },
       "io " + std::string("{program}/whatsnew.txt")},
      {"r.tar.xz", no_program, nullptr, "no reaper program in r.tar.xz"},
      {"r.tar.xz", hostile, nullptr, "unsafe tar entry: ../escape"},
      {"r.zip", {}, nullptr, "unsupported: archive type: {stage}/r.zip"},
      {"missing.tar.xz", {}, nullptr,
       "io {stage}/missing.tar.xz: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    Stage s;
    s.existing_728();
    // The last two cases have no items and so get no tarball: r.zip becomes a three-byte file, and
    // missing.tar.xz does not exist at all.
    if (!c.items.empty()) test::make_tar_xz(s.stage / c.name, c.items);
    if (c.name == "r.zip") write_file(s.stage / c.name, "zip");
    // Must come before the backup, so that the copy and the comparison tree both describe the
    // folder as the installer finds it.
    if (c.prepare) c.prepare(s);
    // The folder in the way is no program file; it is neither saved nor compared as one.
    ASSERT_TRUE(backup_program_dir(s.program, program_copy_dir(s.backup), CancelFlag{}));
    const Tree before = tree(s.program);
    const auto undo = s.run(c.name, true);
    std::string expected = c.text;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{program}", s.program},
                                     {"{stage}", s.stage}}) {
      if (auto at = expected.find(key); at != std::string::npos)
        expected.replace(at, key.size(), value);
    }
    // Compares just the beginning, so the system's wording after the path in the whatsnew.txt case
    // is not pinned.
    EXPECT_EQ(error_text(undo).substr(0, expected.size()), expected) << c.name;
    EXPECT_EQ(tree(s.program), before) << expected;
    EXPECT_FALSE(fs::exists(s.program / "Plugins")) << expected;
  }
}

// A standard installation can fall back on the platform's default folder. A portable one has no
// such place, so an empty target is an error there; a given target is used as it is.
TEST(LinuxInstaller, EmptyTargetIsTheDefaultFolderOrRefusedForAPortableInstallation) {
  test::ScopedHome home;
  LinuxReaperInstaller installer;
  EXPECT_EQ(error_text(installer.target_for("", true)), "a portable REAPER needs a target folder");
  EXPECT_EQ(installer.target_for("", false), default_program_dir(build_platform()));
  EXPECT_EQ(installer.target_for("/x/y", true), fs::path("/x/y"));
}

// The package holds no reaper.ini here, so this covers the step that creates an empty one: it must
// not truncate a file that is already there.
TEST(LinuxInstaller, AnExistingReaperIniIsNeverOverwritten) {
  Stage s;
  write_file(s.program / "reaper.ini", "[REAPER]\nmine=1\n");
  test::make_tar_xz(s.stage / "r.tar.xz", reaper_tarball("7.29"));
  ASSERT_EQ(error_text(s.run("r.tar.xz", false)), "<ok>");
  EXPECT_EQ(read_file(s.program / "reaper.ini"), "[REAPER]\nmine=1\n");
}

TEST(LinuxInstaller, ProgramFolderIsTheExecutableReaperNearestTheTop) {
  TempDir dir;
  write_file(dir / "b/reaper", "");
  fs::permissions(dir / "b/reaper", fs::perms(0755));
  write_file(dir / "a/deeper/reaper", "");
  fs::permissions(dir / "a/deeper/reaper", fs::perms(0755));
  write_file(dir / "a/reaper", "not executable");
  fs::create_directories(dir / "c");
  // a/reaper lacks the execute bit and does not count. That leaves b/reaper, one level down,
  // against a/deeper/reaper, two levels down.
  EXPECT_EQ(find_reaper_program_folder(dir.path()), dir / "b");
  // The owner's execute bit alone is enough. Now a and b are equally near the top, and a is taken.
  fs::permissions(dir / "a/reaper", fs::perms(0700));
  EXPECT_EQ(find_reaper_program_folder(dir.path()), dir / "a");
  EXPECT_EQ(find_reaper_program_folder(dir / "c"), std::nullopt);
}

// --- Windows algorithm on a scripted host ------------------------------------------

struct FakeHost : InstallerHost {
  // The defaults describe a run that goes well: zero is WinVerifyTrust's answer for success, the
  // signer is the expected one, and the process exits at once with code 0. A test changes just
  // what it is about.
  std::uint32_t trust = 0;
  Result<std::string> signer = std::string("Cockos Incorporated");
  // Three outcomes: true for a started process, false for none without a system error, and the
  // error itself.
  std::expected<bool, SystemError> started = true;
  // How many waits report a running process before one reports its exit.
  int running_waits = 0;
  std::expected<std::uint32_t, SystemError> code = 0u;
  std::function<void(int wait)> on_wait;
  // By poll index of the elevated wait; -1 before it starts.
  std::function<std::vector<std::string>(int poll)> names = [](int) {
    return std::vector<std::string>{};
  };
  std::function<std::optional<std::uint64_t>(int poll)> exe_time = [](int) {
    return std::optional<std::uint64_t>{};
  };

  std::vector<std::string> calls;
  std::string verb, parameters;
  // Counts the waits and also drives the clock in now().
  int waits = 0;
  // Counts the sleeps of the elevated wait, and so selects what names and exe_time answer.
  int polls = 0;
  std::optional<std::uint32_t> terminated;

  Status open_installer(const fs::path&) override {
    calls.push_back("open");
    return {};
  }
  void close_installer() override { calls.push_back("close"); }
  std::uint32_t verify_trust(const fs::path&) override { return trust; }
  Result<std::string> signer_name(const fs::path&) override { return signer; }
  std::expected<bool, SystemError> start(std::string_view v, const fs::path&,
                                         std::string_view p) override {
    calls.push_back("start");
    verb = v;
    parameters = p;
    return started;
  }
  Wait wait(std::chrono::milliseconds) override {
    // Called before the count goes up, so the callback sees 0 for the first wait.
    if (on_wait) on_wait(waits);
    // With running_waits at 3, the waits numbered 0, 1 and 2 report Running and the fourth reports
    // the exit, which leaves waits at 4.
    return waits++ < running_waits ? Wait::Running : Wait::Exited;
  }
  std::expected<std::uint32_t, SystemError> exit_code() override { return code; }
  void terminate(std::uint32_t c) override { terminated = c; }
  void close_process() override { calls.push_back("close process"); }
  // Time is worked out from the number of waits, 250 ms for each, so a twenty-minute limit is
  // tested without any real waiting.
  std::chrono::steady_clock::time_point now() override {
    return std::chrono::steady_clock::time_point{} + waits * 250ms;
  }
  // sleep() raises polls before the next look, so the first look after a sleep has index 0, and
  // one made before any sleep has index -1.
  std::vector<std::string> process_names() override { return names(polls - 1); }
  std::optional<std::uint64_t> file_time(const fs::path&) override {
    return exe_time(polls - 1);
  }
  void sleep(std::chrono::milliseconds) override { ++polls; }
};

// Calls install() directly, without prepare(), backup or journal. The package's file name is
// fixed, and the elevated tests rely on it when they list running processes.
Status run_windows(FakeHost& host, bool portable, const fs::path& target,
                   const CancelFlag& cancel = CancelFlag{}) {
  WindowsReaperInstaller installer(host);
  return installer.install({"/stage/reaper729_x64-install.exe", portable, target, {target, "/c"}},
                           cancel);
}

TEST(WindowsInstaller, VerbAndParameters) {
  // An empty target leaves out /D= altogether. A portable installation is started with "open", a
  // standard one with "runas", which asks Windows for elevation.
  FakeHost portable;
  EXPECT_EQ(error_text(run_windows(portable, true, "")), "<ok>");
  EXPECT_EQ(portable.verb, "open");
  EXPECT_EQ(portable.parameters, "/S /PORTABLE");
  FakeHost standard;
  EXPECT_EQ(error_text(run_windows(standard, false, "/opt/My REAPER (x64)")), "<ok>");
  EXPECT_EQ(standard.verb, "runas");
  // The folder comes last and without quotes, although it contains spaces and parentheses.
  EXPECT_EQ(standard.parameters, "/S /D=/opt/My REAPER (x64)");
  // The process is closed before the installer file, and both are closed on the successful path.
  EXPECT_EQ(standard.calls, (std::vector<std::string>{"open", "start", "close process", "close"}));
  EXPECT_EQ(installer_parameters(true, "/p"), "/S /PORTABLE /D=/p");
}

TEST(WindowsInstaller, PublisherChecksNeverStartAForeignInstaller) {
  FakeHost untrusted;
  untrusted.trust = 0x800b0100;
  EXPECT_EQ(error_text(run_windows(untrusted, false, "/p")),
            "checksum mismatch for /stage/reaper729_x64-install.exe: expected valid Cockos "
            "Authenticode signature, got WinVerifyTrust 0x800b0100");
  FakeHost foreign;
  // The publisher must match as a whole: a longer name that merely begins with the expected one is
  // refused.
  foreign.signer = std::string("Cockos Incorporated Ltd");
  EXPECT_EQ(error_text(run_windows(foreign, false, "/p")),
            "unsupported: REAPER installer signed by Cockos Incorporated Ltd, not Cockos "
            "Incorporated");
  FakeHost unreadable;
  unreadable.signer = fail(CoreError::other("signer name unreadable"));
  EXPECT_EQ(error_text(run_windows(unreadable, false, "/p")), "signer name unreadable");
  // In all three cases the file was opened and closed again, but "start" is absent: the checks
  // come before the launch.
  for (const FakeHost* host : {&untrusted, &foreign, &unreadable}) {
    EXPECT_EQ(host->calls, (std::vector<std::string>{"open", "close"}));
  }
}

TEST(WindowsInstaller, StartFailures) {
  // Error 1223, the user's refusal at the elevation prompt, is reported as a cancellation. Another
  // system error is passed on with its text, and a plain false gets a fixed sentence.
  const std::vector<std::pair<std::expected<bool, SystemError>, std::string>> cases = {
      {std::unexpected(SystemError{1223, "The operation was canceled by the user."}),
       "cancelled: elevation declined"},
      {std::unexpected(SystemError{5, "Access is denied."}),
       "cannot start REAPER installer: Access is denied."},
      {false, "REAPER installer did not start"},
  };
  for (const auto& [started, text] : cases) {
    FakeHost host;
    host.started = started;
    EXPECT_EQ(error_text(run_windows(host, false, "/p")), text);
    // Without a process there is nothing to wait for.
    EXPECT_EQ(host.waits, 0);
  }
}

TEST(WindowsInstaller, ExitCodes) {
  FakeHost five;
  // Three running waits and the one that sees the exit make the four counted below.
  five.running_waits = 3;
  five.code = 5u;
  EXPECT_EQ(error_text(run_windows(five, false, "/p")), "REAPER installer failed (exit code 5)");
  EXPECT_EQ(five.waits, 4);
  FakeHost unreadable;
  unreadable.code = std::unexpected(SystemError{6, "The handle is invalid."});
  EXPECT_EQ(error_text(run_windows(unreadable, false, "/p")),
            "installer exit code: The handle is invalid.");
  FakeHost zero_without_exe;  // the existence check belongs to the elevated path only
  EXPECT_EQ(error_text(run_windows(zero_without_exe, false, "/p")), "<ok>");
}

TEST(WindowsInstaller, CancelWithinASliceTerminatesWithExitCodeOne) {
  FakeHost host;
  host.running_waits = 1000;
  CancelFlag cancel;
  // Cancels during the third wait. The installer notices it right after that slice, which is why
  // waits ends at 3 and not near 1000.
  host.on_wait = [&](int wait) {
    if (wait == 2) cancel.set();
  };
  EXPECT_EQ(error_text(run_windows(host, false, "/p", cancel)), "cancelled: installer stopped");
  EXPECT_EQ(host.waits, 3);
  EXPECT_EQ(host.terminated, 1u);
}

TEST(WindowsInstaller, StoppedAfterMoreThanTwelveHundredWholeSeconds) {
  FakeHost host;
  // Far more waits than the limit allows, so the time limit and not an exit ends the run.
  host.running_waits = 1'000'000;
  EXPECT_EQ(error_text(run_windows(host, false, "/p")),
            "REAPER installer did not finish within 20 minutes");
  EXPECT_EQ(host.terminated, 1u);
  // 1,200 s pass; the first look at 1,201 s stops it.
  EXPECT_EQ(host.waits, 1201 * 4);
}

TEST(WindowsInstaller, ElevatedRestartIsFollowedToANewReaperExe) {
  FakeHost host;
  // Here 1223 is the exit code of a process that did start, not a failure to start. It means that
  // the installer went on as another, elevated process, which is then followed by name and by the
  // time of reaper.exe.
  host.code = 1223u;
  // The file's time is 1 up to poll 9 and 2 from poll 10 on, which stands for a rewritten
  // reaper.exe.
  host.exe_time = [](int poll) { return poll < 10 ? std::optional<std::uint64_t>(1) : 2; };
  // Visible at polls 0 to 4, with a name in capitals: names are compared without regard to case.
  host.names = [](int poll) {
    return poll < 5 ? std::vector<std::string>{"REAPER729_X64-INSTALL.EXE"}
                    : std::vector<std::string>{};
  };
  EXPECT_EQ(error_text(run_windows(host, false, "/p")), "<ok>");
  // Poll 10 is the eleventh look, as counting starts at 0; with six quiet ones that makes 17.
  EXPECT_EQ(host.polls, 10 + 1 + 6);  // seen, then the change at poll 10, then six quiet polls

  // The process is seen and goes away, so the wait itself succeeds, but exe_time still reports no
  // file. The existence check after the wait turns that into an error.
  FakeHost nothing_written;
  nothing_written.code = 1223u;
  nothing_written.names = [](int poll) {
    return poll < 75 ? std::vector<std::string>{"reaper729_x64-install.exe"}
                     : std::vector<std::string>{};
  };
  EXPECT_EQ(error_text(run_windows(nothing_written, false, "/p")),
            "REAPER installer produced no reaper.exe");
  EXPECT_EQ(nothing_written.polls, 75 + 6);
}

// The elevated wait alone, by poll index.
struct WaitHost : ElevatedWaitHost {
  std::function<std::vector<std::string>(int)> names = [](int) {
    return std::vector<std::string>{};
  };
  std::function<std::optional<std::uint64_t>(int)> time = [](int) {
    return std::optional<std::uint64_t>{};
  };
  int polls = 0;
  std::vector<std::string> process_names() override { return names(polls - 1); }
  std::optional<std::uint64_t> file_time(const fs::path&) override { return time(polls - 1); }
  void sleep(std::chrono::milliseconds d) override {
    // The limits of the wait are checked below as numbers of polls, so the length of one pause is
    // part of the rule.
    EXPECT_EQ(d, 400ms);
    ++polls;
  }
};

TEST(ElevatedWait, Cases) {
  struct Case {
    const char* what;
    std::function<std::vector<std::string>(int)> names;
    std::function<std::optional<std::uint64_t>(int)> time;
    // Whether the file existed before the start, and its time then; {true, 5} is a file with time
    // 5.
    FileState before;
    std::string text;
    int polls;
  };
  const auto none = [](int) { return std::vector<std::string>{}; };
  const auto missing = [](int) { return std::optional<std::uint64_t>{}; };
  // At 400 ms a poll, 75 polls are 30 s. Six quiet polls end a wait that saw something: gone from
  // index 75 gives 75 + 6, while a change at index 20 is the 21st look and gives 21 + 6. Seeing
  // nothing fails at poll 451, just past 180 s; never settling fails at 1801, just past 720 s.
  const std::vector<Case> cases = {
      {"visible 30 s, then gone", [](int p) {
         return p < 75 ? std::vector<std::string>{"setup.exe"} : std::vector<std::string>{};
       },
       missing, {}, "<ok>", 75 + 6},
      {"rewritten once", none,
       [](int p) { return std::optional<std::uint64_t>(p < 20 ? 5 : 6); }, {true, 5}, "<ok>",
       21 + 6},
      {"appears for the first time", none,
       [](int p) { return p < 3 ? std::nullopt : std::optional<std::uint64_t>(9); }, {}, "<ok>",
       4 + 6},
      {"letter case differs", [](int p) {
         return p < 2 ? std::vector<std::string>{"SETUP.EXE", "x"} : std::vector<std::string>{};
       },
       missing, {}, "<ok>", 2 + 6},
      {"a longer name is another program", [](int) {
         // Names are compared whole, so setup.exe2 does not count as setup.exe and the wait ends
         // as if nothing had run.
         return std::vector<std::string>{"setup.exe2"};
       },
       missing, {}, "REAPER installer elevated itself but never ran", 451},
      {"nothing at all", none, missing, {}, "REAPER installer elevated itself but never ran", 451},
      {"never settles", [](int) { return std::vector<std::string>{"setup.exe"}; }, missing, {},
       "REAPER installer did not finish", 1801},
  };
  for (const auto& c : cases) {
    WaitHost host;
    host.names = c.names;
    host.time = c.time;
    FileState state = c.before;
    EXPECT_EQ(error_text(wait_for_elevated_installer("setup.exe", "/p/reaper.exe", state, host)),
              c.text)
        << c.what;
    EXPECT_EQ(host.polls, c.polls) << c.what;
  }
}

TEST(WindowsInstaller, ForeignPublisherWithAProgramBackupIsComparedAndRolledBack) {
  TempDir dir;
  const fs::path program = dir / "REAPER";
  write_file(program / "reaper.exe", "7.28");
  const fs::path backup = dir / "backup";
  // With a copy present, the failed step goes through the comparison and the roll-back. The caller
  // must still get the installer's own error, and reaper.exe its old content.
  ASSERT_TRUE(backup_program_dir(program, program_copy_dir(backup), CancelFlag{}));
  FakeHost host;
  host.signer = std::string("Someone Else");
  WindowsReaperInstaller installer(host);
  const auto undo = run_reaper_installer({"setup.exe", false, program.string(), true},
                                         dir / "stage", backup, installer, CancelFlag{});
  EXPECT_EQ(error_text(undo),
            "unsupported: REAPER installer signed by Someone Else, not Cockos Incorporated");
  EXPECT_EQ(read_file(program / "reaper.exe"), "7.28");
  EXPECT_EQ(host.calls, (std::vector<std::string>{"open", "close"}));

  // Without a backup of this run a reversible success records nothing.
  FakeHost fine;
  WindowsReaperInstaller ok(fine);
  // The step asks for an undo, but no copy was made under "no-backup". With nothing to compare
  // against, the result is undo::None and not an error.
  const auto none = run_reaper_installer({"setup.exe", false, program.string(), true},
                                         dir / "stage", dir / "no-backup", ok, CancelFlag{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::holds_alternative<undo::None>(*none));
  // An installer program tells nothing of its files: no list is kept.
  EXPECT_FALSE(fs::exists(program_package_path(program_copy_dir(backup))));
}

}  // namespace
}  // namespace orvn
