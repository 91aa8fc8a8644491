// A child process stopped by SIGKILL at a chosen point, as a crash or a kill -9
// stops a run there, so a test can look at what the run left behind.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace orvn::test {

// Runs `body` in a forked child and kills the child with SIGKILL once the body
// calls the `kill_here` it is given; the body gets no further than that call.
// True when the child got there and was killed; false when it ended first.
inline bool run_killed_in_child(
    const std::function<void(const std::function<void()>& kill_here)>& body) {
  int ready[2];
  if (::pipe(ready) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return false;
  }
  if (child == 0) {
    ::close(ready[0]);
    body([&] {
      if (::write(ready[1], "k", 1) == 1) {
        for (;;) ::pause();
      }
      ::_exit(1);
    });
    ::_exit(1);
  }
  ::close(ready[1]);
  char byte = 0;
  const bool reached = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (reached) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return reached && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace orvn::test
