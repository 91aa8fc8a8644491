// Forked children that start their work at the same moment, as two programs
// of ours (the window and orvn-cmd, two sessions) change the same files.
#pragma once

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <vector>

namespace orvn::test {

// Runs `body(process)` for process 0 .. count-1, each in a forked child; no
// body starts before every child exists. The body's answer is the child's
// exit status. True when every child exited with 0.
inline bool run_in_processes_at_once(int count, const std::function<int(int process)>& body) {
  // Every child waits until the parent closes the pipe.
  int start[2];
  if (::pipe(start) != 0) return false;
  std::vector<pid_t> children;
  for (int p = 0; p < count; ++p) {
    const pid_t child = ::fork();
    if (child < 0) break;
    if (child == 0) {
      ::close(start[1]);
      char byte = 0;
      (void)!::read(start[0], &byte, 1);
      ::_exit(body(p));
    }
    children.push_back(child);
  }
  ::close(start[0]);
  ::close(start[1]);
  bool all_ok = static_cast<int>(children.size()) == count;
  for (const pid_t child : children) {
    int status = 0;
    all_ok = ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
             all_ok;
  }
  return all_ok;
}

// Flags that forked children set and their parent reads afterwards.
class SharedFlags {
 public:
  explicit SharedFlags(std::size_t count)
      : size_(count),
        flags_(static_cast<unsigned char*>(
            ::mmap(nullptr, count, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0))) {}
  ~SharedFlags() {
    if (flags_ != MAP_FAILED) ::munmap(flags_, size_);
  }
  SharedFlags(const SharedFlags&) = delete;
  SharedFlags& operator=(const SharedFlags&) = delete;

  bool usable() const { return flags_ != MAP_FAILED; }
  unsigned char& operator[](std::size_t i) { return flags_[i]; }

 private:
  std::size_t size_;
  unsigned char* flags_;
};

}  // namespace orvn::test
