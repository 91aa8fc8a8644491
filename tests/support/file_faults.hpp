// Failing creates, reads, writes, syncs and renames of the program's own
// files, injected through the file-call seam (manager/durable_write.hpp), and
// a count of the creates, syncs and renames made meanwhile.
#pragma once

#include <cerrno>
#include <vector>

#include "manager/durable_write.hpp"

namespace orvn::test {

// The errno each call fails with; 0 lets it through to the system.
struct FileFaults {
  int create = 0;
  int read = 0;
  int write = 0;
  int sync = 0;
  int rename = 0;
};

// What went through the seam while the faults were in force.
struct FileCallLog {
  int creates = 0;
  int syncs = 0;
  std::vector<unsigned> rename_flags;
};

// One at a time: the seam is the process's.
class InjectedFileFaults {
 public:
  explicit InjectedFileFaults(FileFaults faults) : guard_(calls(faults)) {}
  InjectedFileFaults(const InjectedFileFaults&) = delete;
  InjectedFileFaults& operator=(const InjectedFileFaults&) = delete;

  const FileCallLog& log() const { return log_; }

 private:
  static inline FileFaults faults_;
  static inline FileCallLog log_;

  static int failed(int error) {
    errno = error;
    return -1;
  }
  static FileCalls calls(FileFaults faults) {
    faults_ = faults;
    log_ = {};
    return {
        [](const char* path, mode_t mode) {
          ++log_.creates;
          return faults_.create ? failed(faults_.create) : system_file_calls().create(path, mode);
        },
        [](int fd, void* buffer, std::size_t size) -> ssize_t {
          return faults_.read ? failed(faults_.read) : system_file_calls().read(fd, buffer, size);
        },
        [](int fd, const void* bytes, std::size_t size) -> ssize_t {
          return faults_.write ? failed(faults_.write) : system_file_calls().write(fd, bytes, size);
        },
        [](int fd) {
          ++log_.syncs;
          return faults_.sync ? failed(faults_.sync) : system_file_calls().sync(fd);
        },
        [](const char* from, const char* to, unsigned flags) {
          log_.rename_flags.push_back(flags);
          return faults_.rename ? failed(faults_.rename) : system_file_calls().rename(from, to, flags);
        },
        system_file_calls().sync_file_system,
        system_file_calls().stat,
    };
  }

  ScopedFileCalls guard_;
};

}  // namespace orvn::test
