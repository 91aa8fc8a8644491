#include "update/launcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "manager/folders.hpp"
#include "platform/gio_calls.hpp"
#include "platform/launch.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

constexpr int kRestartWaitMs = 30'000;

// Runs in the helper, a child of a child of a process that may have had
// other threads: nothing here allocates or takes a lock.
[[noreturn]] void run_helper(int pidfd, char* const* argv, char* const* envp) {
  ::setsid();
  const int null = ::open("/dev/null", O_RDONLY);
  if (null >= 0 && null != STDIN_FILENO) {
    ::dup2(null, STDIN_FILENO);
    ::close(null);
  }
  constexpr int kWaitFd = 3;
  if (pidfd != kWaitFd && ::dup2(pidfd, kWaitFd) < 0) ::_exit(1);
  ::close_range(kWaitFd + 1, ~0U, 0);
  pollfd wait{.fd = kWaitFd, .events = POLLIN, .revents = 0};
  int ready;
  while ((ready = ::poll(&wait, 1, kRestartWaitMs)) < 0 && errno == EINTR) {
  }
  // Still running after the wait: the new program would only hand over to it.
  if (ready <= 0) ::_exit(1);
  ::close(kWaitFd);
  ::execve(argv[0], argv, envp);
  ::_exit(127);
}

}  // namespace

UpdateLauncher::Started SystemLauncher::restart(const fs::path& program) {
  std::vector<std::string> args{program.string()};
  args.insert(args.end(), arguments_.begin(), arguments_.end());
  ChildEnvironment env = inherited_environment();
  apply_appimage_env_fixes(env);
  std::vector<std::string> entries = environment_entries(env);
  const std::vector<char*> argv = argv_pointers(args);
  const std::vector<char*> envp = argv_pointers(entries);

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (pidfd < 0) return std::unexpected(std::strerror(errno));
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(pidfd);
    return std::unexpected(std::strerror(error));
  }
  if (child == 0) {
    // The helper is orphaned at once, so nobody has to wait for it.
    const pid_t helper = ::fork();
    if (helper == 0) run_helper(pidfd, argv.data(), envp.data());
    ::_exit(helper < 0 ? 1 : 0);
  }
  ::close(pidfd);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected("cannot start the helper");
  return {};
}

UpdateLauncher::Started SystemLauncher::open_file(const fs::path& file) {
  auto gio = gio_calls();
  if (!gio) return std::unexpected(std::move(gio.error()));
  const GioCalls& g = **gio;
  std::unique_ptr<GAppLaunchContext, decltype(g.object_unref)> context(g.app_launch_context_new(),
                                                                       g.object_unref);
  apply_appimage_env_fixes(g, context.get());
  GError* error = nullptr;
  std::unique_ptr<gchar, decltype(g.free)> uri(g.filename_to_uri(file.c_str(), nullptr, &error),
                                               g.free);
  if (uri && g.app_info_launch_default_for_uri(uri.get(), context.get(), &error)) return {};
  std::string reason = error ? error->message : "cannot open the file";
  if (error) g.error_free(error);
  return std::unexpected(std::move(reason));
}

std::vector<std::string> own_arguments() {
  // The kernel's file reports no size, so it is read to its end.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(cmdline, arg, '\0')) args.push_back(arg);
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace orvn
