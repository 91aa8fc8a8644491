// The reading and compressing half of the backup writer. Worker threads
// take the files in order, each reading and deflating a file of its own
// ahead of the caller, who takes the results file by file in that same
// order and writes them. Memory stays bounded: only a window of files past
// the one being written may be worked on, and all of them together hold at
// most a fixed number of 256 KiB pieces until the caller takes them (the
// file being written is never held back), so a large file streams.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manager/error.hpp"

namespace orvn {

// How a source file opened, as the caller learns it before its data.
struct OpenedSource {
  bool opened = false;  // false: missing, unreadable or no longer a regular file
  std::time_t mtime = 0;
  mode_t mode = 0;
};

// A file's content read before the archive is written, under a lock of its
// own, with the file's times and mode as they were then.
struct HeldContent {
  OpenedSource opened;
  std::string bytes;
};

struct SourceFile {
  std::filesystem::path path;
  std::string name;  // the entry name
  std::uint64_t listed_size = 0;
  bool deflated = true;
  bool large = false;  // written in large-file form
  // Stored instead of what the file holds now; the file is not opened.
  std::optional<HeldContent> held;
};

// A file's end: its CRC and sizes, or the error that stopped it.
struct SourceEnd {
  std::uint32_t crc = 0;
  std::uint64_t size = 0;    // bytes read
  std::uint64_t packed = 0;  // bytes produced
  std::optional<CoreError> error;
};

class EntryPipeline {
 public:
  EntryPipeline(const std::vector<SourceFile>& files, unsigned workers);
  ~EntryPipeline();  // stops the workers, whatever they are doing
  EntryPipeline(const EntryPipeline&) = delete;
  EntryPipeline& operator=(const EntryPipeline&) = delete;

  // File `i` must be taken in order, each from opened() through its pieces
  // to end().
  OpenedSource opened(std::size_t i);
  // The next piece of the file's stored data; nothing once it is all given.
  std::optional<std::string> next_piece(std::size_t i);
  // The file's end, after its last piece; frees its place in the window.
  SourceEnd end(std::size_t i);

 private:
  struct Slot {
    std::optional<OpenedSource> opened;
    std::vector<std::string> pieces;  // oldest first
    std::optional<SourceEnd> end;
  };
  class Worker;

  void run_worker();
  std::optional<std::size_t> take_file();
  void publish_opened(std::size_t i, OpenedSource opened);
  // False when the pipeline is stopping.
  bool publish_piece(std::size_t i, std::string piece);
  void publish_end(std::size_t i, SourceEnd end);
  // The caller works on file released_; only news of that file wakes it.
  void wake_caller_for(std::size_t i);

  const std::vector<SourceFile>& files_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  // Each wakes only who can go on: the caller, a worker waiting for a file
  // to take, a worker waiting for room to hand over a piece.
  std::condition_variable caller_wakes_;
  std::condition_variable file_free_;
  std::condition_variable room_;
  std::size_t buffered_ = 0;  // pieces handed over and not yet taken
  std::size_t max_buffered_ = 0;
  std::size_t next_ = 0;      // the next file a worker takes
  std::size_t released_ = 0;  // files the caller has finished
  std::size_t window_ = 0;    // files that may be worked on past released_
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

// Workers for a machine: one per core, at least one.
unsigned backup_worker_count();

}  // namespace orvn
