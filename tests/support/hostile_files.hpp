// What a damaged or hostile data folder may hold where one of the program's
// files belongs, for the tests of the readers and the stores.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>

#include "manager/paths.hpp"
#include "support/testutil.hpp"

namespace orvn::test {

// A bound socket at `path`; the entry stays after its descriptor is closed.
inline void make_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.native().size(), sizeof address.sun_path) << path;
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  ::close(fd);
}

struct HostileEntry {
  const char* name;
  void (*make)(const fs::path& path);
  // The reason a whole-file read gives after "io <path>: ", or "" when it reads as bytes.
  const char* read_error;
};

inline const HostileEntry kHostileEntries[] = {
    {"a named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
     "not a regular file"},
    {"a socket", make_socket, "No such device or address (os error 6)"},
    {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
     "not a regular file"},
    {"a link to itself", [](const fs::path& p) { fs::create_symlink(p.filename(), p); },
     "Too many levels of symbolic links (os error 40)"},
    {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory (os error 21)"},
    {"an empty file", [](const fs::path& p) { write_file(p, ""); }, ""},
    {"a file over the limit",
     [](const fs::path& p) {
       write_file(p, "");
       fs::resize_file(p, kMaxWholeFileBytes + 1);  // sparse: no disk, no time
     },
     "the file is larger than 128 MiB"},
    {"a link to a damaged file",
     [](const fs::path& p) {
       write_file(p.parent_path() / "elsewhere.txt", "not json");
       fs::create_symlink("elsewhere.txt", p);
     },
     ""},
};

// `body()`, ending the whole test run with a failure when it has not returned
// within half a minute, many times what it needs: a read blocked on a pipe
// would otherwise hang it for ever.
template <class F>
auto without_hanging(const std::string& what, F body) {
  auto done = std::async(std::launch::async, body);
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not answer within 30 s";
    std::fflush(stdout);
    std::_Exit(1);
  }
  return done.get();
}

}  // namespace orvn::test
