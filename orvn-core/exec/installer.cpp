/*
 * Carries out the REAPER install step and provides its two installers. The step runs in a fixed
 * order: resolve the folder, prepare the package, write ahead, install, compare with the saved
 * copy, then answer the undo record or roll back. The Linux installer unpacks an archive and
 * copies the listed files itself. The Windows one checks the signature, starts the installer
 * program and waits for it, following it through the process list and the time of reaper.exe when
 * it restarts elevated.
 */
#include "exec/installer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "exec/apply_step.hpp"
#include "exec/archive.hpp"
#include "exec/files.hpp"
#include "manager/digest.hpp"
#include "manager/folders.hpp"
#include "manager/paths.hpp"
#include "manager/platform.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The package's list goes to disk before the record that names the copy,
// and both before the installer writes its first file.
Status write_ahead_install(const fs::path& target, const fs::path& copy_dir,
                           const std::optional<PackageFiles>& package,
                           const WriteAhead& write_ahead) {
  // Without a list, as from the Windows installer, only the record is written ahead.
  if (package) {
    if (auto written = write_package_files(copy_dir, *package); !written) return written;
  }
  if (!write_ahead) return {};
  return write_ahead(undo::ProgramDirDiff{target.string(), copy_dir.string(), {}, {}, {}, {}});
}

}  // namespace

Result<UndoInfo> run_reaper_installer(const step::RunReaperInstaller& step,
                                      const fs::path& stage_dir, const fs::path& backup_dir,
                                      ReaperInstaller& installer, const CancelFlag& cancel,
                                      const WriteAhead& write_ahead) {
  auto installer_path = stage_path(stage_dir, step.stage);
  if (!installer_path) return fail(std::move(installer_path.error()));
  auto target = installer.target_for(step.target_dir, step.portable);
  if (!target) return fail(std::move(target.error()));
  const fs::path copy_dir = program_copy_dir(backup_dir);
  const InstallerRun run{*installer_path, step.portable, *target, {*target, copy_dir}};
  std::error_code ec;
  // The manifest is the sign that the program folder was saved. Without it there is nothing to
  // compare with or restore from, so the step runs as one that cannot be undone and answers
  // undo::None.
  const bool reversible = step.reversible && fs::exists(program_manifest_path(copy_dir), ec);
  // Comes before the write-ahead because the list is part of it, and since preparing leaves the
  // program folder alone, a failure here needs no roll-back.
  auto package = installer.prepare(run);
  if (!package) return fail(std::move(package.error()));
  if (reversible) {
    if (auto ready = write_ahead_install(*target, copy_dir, *package, write_ahead); !ready) {
      return fail(std::move(ready.error()));
    }
  }
  // The result is held back, not returned at once: a failed install may already have written
  // files, and the comparison below is what finds them for the roll-back.
  Status result = installer.install(run, cancel);

  if (!reversible) {
    if (!result) return fail(std::move(result.error()));
    return undo::None{};
  }
  auto diff = compare_program_folder(*target, copy_dir, run.guard);
  if (!diff) return fail(std::move(diff.error()));
  if (!result) {
    // The installer's error is what the user needs; what the roll-back could
    // not put back stays visible in the program folder.
    (void)restore_program_folder(*target, copy_dir, *diff);
    return fail(std::move(result.error()));
  }
  return undo::ProgramDirDiff{target->string(),         copy_dir.string(),
                              std::move(diff->restored), std::move(diff->created),
                              std::move(diff->removed),  std::move(diff->polluted)};
}

// --- Linux --------------------------------------------------------------------

namespace {

// O_EXCL makes the call fail with EEXIST when the name is taken, which counts as success here, so
// an existing file keeps its contents.
Status create_empty_file_if_missing(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0 && errno != EEXIST) return fail(CoreError::io_errno(display_path(path)));
  if (fd >= 0) ::close(fd);
  return {};
}

// The program's files below `from`, the guarded ones left out, with the
// SHA-256 of each.
Result<PackageFiles> list_package(const fs::path& from, const InstallerRun& run) {
  std::vector<std::string> files;
  if (auto listed = list_files_recursive(from, from, files); !listed) return fail(listed.error());
  PackageFiles package;
  for (auto& rel : files) {
    // The guard speaks of paths in the program folder, so the test is made on where the file would
    // go, not on where it was unpacked.
    if (path_within(run.guard, run.target_dir / rel)) continue;
    auto digest = sha256_file_hex(from / rel);
    if (!digest) return fail(std::move(digest.error()));
    package.emplace_back(std::move(rel), std::move(*digest));
  }
  return package;
}

// Copies in list order and looks at the cancel flag before each file. A stop or an error leaves
// the files copied so far in place; taking them back is up to run_reaper_installer.
Status copy_program(const fs::path& from, const PackageFiles& files, const InstallerRun& run,
                    const CancelFlag& cancel) {
  for (const auto& [rel, digest] : files) {
    if (cancel.is_set()) return fail(CoreError::cancelled("installer stopped"));
    const fs::path to = run.target_dir / rel;
    // Tested before ensure_dir, which could otherwise create folders on the far side of a link.
    if (path_crosses_link(run.target_dir, to)) {
      return fail(CoreError::other(fmt::format("target path crosses a link/junction: {}", rel)));
    }
    if (auto made = ensure_dir(to.parent_path()); !made) return made;
    if (auto copied = copy_program_file(from / rel, to); !copied) return fail(copied.error());
  }
  return {};
}

}  // namespace

// Depth is the number of slashes in the relative path: "a/reaper" (1) wins over "a/b/reaper" (2),
// and at equal depth the smaller folder name wins. The answer therefore does not depend on the
// order of the walk. A walk that fails gives nothing, even if a candidate was already found.
std::optional<fs::path> find_reaper_program_folder(const fs::path& root) {
  std::optional<std::string> best;
  std::size_t best_depth = 0;
  const auto consider = [&](const std::string& rel, const struct stat& info) -> Status {
    const auto slash = rel.rfind('/');
    const std::string_view name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (name != "reaper" || (info.st_mode & 0111) == 0) return {};
    const std::string folder = slash == std::string::npos ? "" : rel.substr(0, slash);
    const auto depth = static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/'));
    if (!best || depth < best_depth || (depth == best_depth && folder < *best)) {
      best = folder;
      best_depth = depth;
    }
    return {};
  };
  if (!walk_regular_files(root, {nullptr, consider}) || !best) return std::nullopt;
  // An empty folder name means the program lies in root itself; appending it would only add a
  // trailing separator.
  return best->empty() ? root : root / *best;
}

// A given folder wins for both kinds of installation. The default program folder serves only one
// that is not portable.
Result<fs::path> LinuxReaperInstaller::target_for(const std::string& target_dir,
                                                  bool portable) const {
  if (!target_dir.empty()) return fs::path(target_dir);
  if (portable) return fail(CoreError::other("a portable REAPER needs a target folder"));
  return default_program_dir(build_platform());
}

Result<std::optional<PackageFiles>> LinuxReaperInstaller::prepare(const InstallerRun& run) {
  auto kind = archive_kind(run.installer);
  if (!kind || *kind != ArchiveKind::TarXz) return fail(unsupported_archive_type(run.installer));
  // One descriptor from the checksum's file to the last byte unpacked.
  UniqueFd package(::open(run.installer.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (package.get() < 0) return fail(CoreError::io_errno(display_path(run.installer)));
  const fs::path unpacked = run.installer.string() + ".unpacked";
  std::error_code ec;
  // Files left from an earlier unpacking would otherwise be listed and installed as part of this
  // package.
  fs::remove_all(unpacked, ec);
  fs::create_directories(unpacked, ec);
  if (ec) return fail(CoreError::io(display_path(unpacked), ec));
  if (auto done = extract_tar_xz(std::move(package), run.installer, unpacked, kUnpackLimit);
      !done) {
    return fail(std::move(done.error()));
  }
  auto program = find_reaper_program_folder(unpacked);
  if (!program) {
    return fail(CoreError::other(
        fmt::format("no reaper program in {}", run.installer.filename().string())));
  }
  auto files = list_package(*program, run);
  if (!files) return fail(std::move(files.error()));
  // Set only after everything above succeeded, because install takes a filled program_ as the sign
  // that files_ is ready too.
  program_ = std::move(program);
  files_ = std::move(*files);
  return files_;
}

// Copies what the last prepare listed without checking that `run` is the same, so both calls need
// the same run. The files written are then the ones in the list that was written ahead.
Status LinuxReaperInstaller::install(const InstallerRun& run, const CancelFlag& cancel) {
  if (!program_) {
    if (auto prepared = prepare(run); !prepared) return fail(std::move(prepared.error()));
  }
  if (auto made = ensure_dir(run.target_dir); !made) return made;
  if (auto copied = copy_program(*program_, files_, run, cancel); !copied) return copied;
  return run.portable ? create_empty_file_if_missing(run.target_dir / "reaper.ini") : Status{};
}

// --- Windows algorithm ----------------------------------------------------------

namespace {

constexpr std::string_view kPublisher = "Cockos Incorporated";
constexpr std::uint32_t kErrorCancelled = 1223;  // also: the installer restarted itself elevated
// Also the longest a set cancel flag waits before run_and_wait looks at it again.
constexpr auto kWaitSlice = 250ms;
// The error text in run_and_wait says 20 minutes; change the two together.
constexpr std::chrono::seconds kTimeLimit{1200};
// The poll counts below are multiples of this interval: 1801 polls (0 to 1800) sleep about 720
// seconds, 451 polls about 180 seconds, and 6 quiet polls 2.4 seconds.
constexpr auto kPollInterval = 400ms;
constexpr int kLastPoll = 1800;
constexpr int kNeverRanPoll = 450;
constexpr int kQuietPolls = 6;

}  // namespace

std::string installer_parameters(bool portable, const fs::path& target_dir) {
  std::string parameters = "/S";
  if (portable) parameters += " /PORTABLE";
  // The folder goes in without quotes even when it holds spaces, so nothing may be added after it.
  // A portable run into C:\REAPER gives "/S /PORTABLE /D=C:\REAPER".
  if (!target_dir.empty()) parameters += " /D=" + target_dir.string();
  return parameters;
}

// Two signs show that the installer ran: its name in the process list or a new time on reaper.exe.
// After either, six polls in a row without a sign mean it has settled. An unreadable process list
// comes back empty, and the file time alone then decides.
Status wait_for_elevated_installer(std::string_view installer_name, const fs::path& reaper_exe,
                                   FileState& state, ElevatedWaitHost& host) {
  bool seen = false;
  bool changed = false;
  int quiet = 0;
  for (int poll = 0; poll <= kLastPoll; ++poll) {
    host.sleep(kPollInterval);
    const auto names = host.process_names();
    if (std::any_of(names.begin(), names.end(), [&](const std::string& name) {
          return ascii_iequal(name, installer_name);
        })) {
      seen = true;
      quiet = 0;
      continue;
    }
    const auto time = host.file_time(reaper_exe);
    // When no time was known before the start, the first one that can be read counts as a change.
    // Storing it lets the same time count as quiet on the next poll.
    if (time && (!state.known || *time != state.time)) {
      state = {true, *time};
      changed = true;
      quiet = 0;
      continue;
    }
    ++quiet;
    if ((seen || changed) && quiet >= kQuietPolls) return {};
    // Applies only while neither sign has been seen; after one, the loop ends by settling or at
    // the last poll.
    if (!seen && !changed && poll >= kNeverRanPoll) {
      return fail(CoreError::other("REAPER installer elevated itself but never ran"));
    }
  }
  return fail(CoreError::other("REAPER installer did not finish"));
}

Result<fs::path> WindowsReaperInstaller::target_for(const std::string& target_dir, bool) const {
  return fs::path(target_dir);
}

Result<std::optional<PackageFiles>> WindowsReaperInstaller::prepare(const InstallerRun&) {
  return std::nullopt;
}

// The installer is held open from before the signature check until the run is over, so the file
// checked is the file started. Failures of the check and of the run both pass through
// close_installer.
Status WindowsReaperInstaller::install(const InstallerRun& run, const CancelFlag& cancel) {
  if (auto opened = host_.open_installer(run.installer); !opened) return opened;
  Status result = check_publisher(run.installer);
  if (result) result = run_and_wait(run, cancel);
  host_.close_installer();
  return result;
}

Status WindowsReaperInstaller::check_publisher(const fs::path& installer) {
  // The signature has to hold before the signer's name is read, since a name from an invalid
  // signature proves nothing. The name must then equal kPublisher exactly.
  if (const std::uint32_t trust = host_.verify_trust(installer); trust != 0) {
    return fail(CoreError::checksum(installer.string(), "valid Cockos Authenticode signature",
                                    fmt::format("WinVerifyTrust 0x{:08x}", trust)));
  }
  auto name = host_.signer_name(installer);
  if (!name) return fail(std::move(name.error()));
  if (*name != kPublisher) {
    return fail(CoreError::unsupported(
        fmt::format("REAPER installer signed by {}, not {}", *name, kPublisher)));
  }
  return {};
}

Status WindowsReaperInstaller::run_and_wait(const InstallerRun& run, const CancelFlag& cancel) {
  const fs::path reaper_exe = run.target_dir / "reaper.exe";
  FileState state;
  // Read before the start, so that an old reaper.exe is not taken for the installer's work. If
  // there is none, state stays unknown.
  if (const auto time = host_.file_time(reaper_exe)) state = {true, *time};
  // "runas" makes Windows ask for elevation; a portable installation is started without asking.
  const auto started = host_.start(run.portable ? "open" : "runas", run.installer,
                                   installer_parameters(run.portable, run.target_dir));
  if (!started) {
    // From start this code means the user declined the elevation. As an exit code, further down,
    // the same number leads to following the restarted installer instead.
    if (started.error().code == kErrorCancelled) {
      return fail(CoreError::cancelled("elevation declined"));
    }
    return fail(
        CoreError::other(fmt::format("cannot start REAPER installer: {}", started.error().text)));
  }
  if (!*started) return fail(CoreError::other("REAPER installer did not start"));
  const auto start = host_.now();
  while (true) {
    // The exit is looked at before the cancel flag, so an installer that has already finished is
    // judged by its exit code even if a cancel came in meanwhile.
    if (host_.wait(kWaitSlice) == InstallerHost::Wait::Exited) {
      const auto code = host_.exit_code();
      host_.close_process();
      if (!code) {
        return fail(CoreError::other(fmt::format("installer exit code: {}", code.error().text)));
      }
      if (*code == 0) return {};
      if (*code != kErrorCancelled) {
        return fail(CoreError::other(fmt::format("REAPER installer failed (exit code {})", *code)));
      }
      const std::string name = run.installer.filename().string();
      if (auto followed = wait_for_elevated_installer(name, reaper_exe, state, host_); !followed) {
        return followed;
      }
      // Settling can rest on the process having been seen and gone, which does not show that it
      // installed anything.
      if (!host_.file_time(reaper_exe)) {
        return fail(CoreError::other("REAPER installer produced no reaper.exe"));
      }
      return {};
    }
    // Read once, so that the decision to terminate and the error returned agree even if the flag
    // is set in between.
    const bool cancelled = cancel.is_set();
    // Whole seconds, rounded down: the limit of 1200 is passed once 1201 seconds have gone by.
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(host_.now() - start);
    if (cancelled || waited > kTimeLimit) {
      host_.terminate(1);
      host_.close_process();
      if (cancelled) return fail(CoreError::cancelled("installer stopped"));
      return fail(CoreError::other("REAPER installer did not finish within 20 minutes"));
    }
  }
}

}  // namespace orvn
