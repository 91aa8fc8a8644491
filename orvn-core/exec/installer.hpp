// The run_reaper_installer step: installing REAPER from the downloaded
// package, with the program folder compared against its saved copy when the
// step is reversible, or put back when the install fails.
//
// The install itself sits behind `ReaperInstaller`: on Linux the package is
// the verified .tar.xz, unpacked and copied into the program folder; the
// Windows algorithm (publisher check, silent run, elevation, time limit)
// works on `InstallerHost`, a small interface over the system's services.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/apply_step.hpp"
#include "exec/program_dir.hpp"
#include "manager/cancel.hpp"
#include "manager/error.hpp"
#include "plan/step.hpp"
#include "plan/undo.hpp"

namespace orvn {

struct InstallerRun {
  std::filesystem::path installer;   // the stage file
  bool portable = false;
  std::filesystem::path target_dir;  // the program folder; empty leaves it to the installer
  ProgramDirExclusions guard;        // paths of the program folder never written
};

class ReaperInstaller {
 public:
  virtual ~ReaperInstaller() = default;
  // The program folder for a step's `target_dir` (empty when not given).
  virtual Result<std::filesystem::path> target_for(const std::string& target_dir,
                                                   bool portable) const = 0;
  // Readies the package and answers the files it will write into the
  // program folder, the guarded paths left out; nothing when the installer
  // does not tell before it runs. Changes nothing in the program folder.
  virtual Result<std::optional<PackageFiles>> prepare(const InstallerRun& run) = 0;
  virtual Status install(const InstallerRun& run, const CancelFlag& cancel) = 0;
};

// The step: resolves the folder, readies the package, installs, then for a
// reversible step whose program folder was saved earlier in the run records
// the program_dir_diff (success) or rolls the folder back (failure, whose
// error is returned). Before the installer writes anything, such a step
// writes the package's list beside the copy and then writes ahead a
// program_dir_diff with empty lists: what the installer changes is known
// only once it ran, and an undo of a run killed meanwhile takes back only
// the listed files that still hold the package's bytes.
Result<UndoInfo> run_reaper_installer(const step::RunReaperInstaller& step,
                                      const std::filesystem::path& stage_dir,
                                      const std::filesystem::path& backup_dir,
                                      ReaperInstaller& installer, const CancelFlag& cancel,
                                      const WriteAhead& write_ahead = {});

// --- Linux --------------------------------------------------------------------

// Unpacks the .tar.xz beside itself in the stage folder and copies the folder
// holding the executable `reaper` into the program folder, file by file.
class LinuxReaperInstaller final : public ReaperInstaller {
 public:
  Result<std::filesystem::path> target_for(const std::string& target_dir,
                                           bool portable) const override;
  // Unpacks the package and lists the program's files with their SHA-256.
  Result<std::optional<PackageFiles>> prepare(const InstallerRun& run) override;
  // Copies the prepared files (preparing first when that was not done).
  Status install(const InstallerRun& run, const CancelFlag& cancel) override;

 private:
  std::optional<std::filesystem::path> program_;  // the unpacked folder holding `reaper`
  PackageFiles files_;
};

// The folder of `root` holding an executable regular file `reaper`, nearest
// the top and first in byte order at its depth; links are not followed.
std::optional<std::filesystem::path> find_reaper_program_folder(const std::filesystem::path& root);

// --- Windows algorithm ----------------------------------------------------------

// The caller's record of reaper.exe, taken before the installer starts.
struct FileState {
  bool known = false;
  std::uint64_t time = 0;
};

// What following an elevated installer needs of the system.
class ElevatedWaitHost {
 public:
  virtual ~ElevatedWaitHost() = default;
  // Executable names of the running processes; empty when the list cannot be read.
  virtual std::vector<std::string> process_names() = 0;
  // A file's last-write time; nothing when it cannot be read.
  virtual std::optional<std::uint64_t> file_time(const std::filesystem::path& path) = 0;
  virtual void sleep(std::chrono::milliseconds time) = 0;
};

// A system error as the system reports it.
struct SystemError {
  std::uint32_t code = 0;
  std::string text;
};

class InstallerHost : public ElevatedWaitHost {
 public:
  enum class Wait { Exited, Running };

  // Holds the installer open, shared for reading only, until close_installer.
  virtual Status open_installer(const std::filesystem::path& path) = 0;
  virtual void close_installer() = 0;
  // The trust check's result; 0 is trusted.
  virtual std::uint32_t verify_trust(const std::filesystem::path& path) = 0;
  // The signer's simple display name, or the Other error that says why it cannot be read.
  virtual Result<std::string> signer_name(const std::filesystem::path& path) = 0;
  // Starts the installer; true when a process came back to wait on.
  virtual std::expected<bool, SystemError> start(std::string_view verb,
                                                 const std::filesystem::path& file,
                                                 std::string_view parameters) = 0;
  virtual Wait wait(std::chrono::milliseconds slice) = 0;
  virtual std::expected<std::uint32_t, SystemError> exit_code() = 0;
  virtual void terminate(std::uint32_t exit_code) = 0;
  virtual void close_process() = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
};

// "/S", " /PORTABLE" for a portable installation, " /D=" and the folder, unquoted, last.
std::string installer_parameters(bool portable, const std::filesystem::path& target_dir);

// Follows an installer that restarted itself elevated, by the process list
// and by reaper.exe's time, until it has run and settled.
Status wait_for_elevated_installer(std::string_view installer_name,
                                   const std::filesystem::path& reaper_exe, FileState& state,
                                   ElevatedWaitHost& host);

class WindowsReaperInstaller final : public ReaperInstaller {
 public:
  explicit WindowsReaperInstaller(InstallerHost& host) : host_(host) {}
  Result<std::filesystem::path> target_for(const std::string& target_dir,
                                           bool portable) const override;
  // An installer program tells nothing of its files before it runs.
  Result<std::optional<PackageFiles>> prepare(const InstallerRun& run) override;
  Status install(const InstallerRun& run, const CancelFlag& cancel) override;

 private:
  Status check_publisher(const std::filesystem::path& installer);
  Status run_and_wait(const InstallerRun& run, const CancelFlag& cancel);
  InstallerHost& host_;
};

}  // namespace orvn
