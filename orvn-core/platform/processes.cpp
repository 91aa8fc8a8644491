/*
 * Lists the numeric entries of a proc-style folder and pairs each process id with the path of its
 * executable. The exe link is tried first, then the first argument of the command line. A process
 * that yields neither is skipped, while an error in the listing itself ends the loop and keeps the
 * entries gathered so far.
 */
#include "platform/processes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

namespace orvn {

namespace fs = std::filesystem;

namespace {

// A command line longer than this is cut; argv[0] is at its start.
constexpr std::size_t kMaxCmdline = 64 * 1024;

std::optional<std::uint32_t> pid_of(const std::string& name) {
  std::uint32_t pid = 0;
  const char* end = name.data() + name.size();
  auto [ptr, ec] = std::from_chars(name.data(), end, pid);
  // from_chars stops at the first character that is no digit, so "12ab" leaves `ptr` short of
  // `end` and is refused, as is a number too large for 32 bits.
  if (ec != std::errc() || ptr != end || name.empty()) return std::nullopt;
  return pid;
}

std::optional<fs::path> link_target(const fs::path& link) {
  std::string buffer(256, '\0');
  while (true) {
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long target without an error, so a result that fills the buffer may be
    // incomplete: 256 bytes in a buffer of 256 means another try with 512.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return fs::path(buffer);
    }
    if (buffer.size() >= 64 * 1024) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<fs::path> first_argument(const fs::path& cmdline) {
  const int fd = ::open(cmdline.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (text.size() < kMaxCmdline) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Arguments are separated by NUL, so the first one is complete here.
    if (text.find('\0') != text.npos) break;
  }
  ::close(fd);
  const std::string argv0 = text.substr(0, text.find('\0'));
  // A relative name says nothing about the folder the program came from.
  if (argv0.empty() || argv0.front() != '/') return std::nullopt;
  return fs::path(argv0);
}

}  // namespace

std::vector<ProcessEntry> read_system_processes(const fs::path& proc_root) {
  std::vector<ProcessEntry> processes;
  std::error_code ec;
  fs::directory_iterator it(proc_root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto pid = pid_of(it->path().filename().native());
    if (!pid) continue;
    auto exe = link_target(it->path() / "exe");
    if (!exe) exe = first_argument(it->path() / "cmdline");
    if (exe) processes.push_back({std::move(*exe), *pid});
  }
  return processes;
}

}  // namespace orvn
