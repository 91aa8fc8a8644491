// The running processes of this system, each with the full path of its
// executable file, read from /proc.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace orvn {

struct ProcessEntry {
  std::filesystem::path exe;
  std::uint32_t pid = 0;

  bool operator==(const ProcessEntry&) const = default;
};

// Every process whose executable can be told, in the order /proc lists them:
// the target of /proc/PID/exe, else an absolute argv[0] from
// /proc/PID/cmdline (the exe link of another user's process cannot be read).
// `proc_root` is /proc except in tests.
std::vector<ProcessEntry> read_system_processes(const std::filesystem::path& proc_root = "/proc");

}  // namespace orvn
