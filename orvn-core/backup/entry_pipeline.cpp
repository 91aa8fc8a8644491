/*
 * Reads and deflates files on worker threads and hands the results to one caller through a slot
 * per file. A worker claims an index, then publishes how the file opened, its pieces and its end,
 * in that order, and the caller waits for them in the same order. Slots and counters are guarded
 * by mutex_, while reading and compressing run outside it. When the caller ends a file, released_
 * moves on, which lets workers claim further files and exempts the next file from the limit on
 * buffered pieces.
 */
#include "backup/entry_pipeline.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "backup/zip_writer.hpp"
#include "manager/paths.hpp"
#include "manager/unique_fd.hpp"

namespace orvn {

namespace {

constexpr std::size_t kPieceSize = 256 * 1024;
// Sixteen pieces of 256 KiB allow 4 MiB of waiting output for each worker.
constexpr std::size_t kPiecesPerWorker = 16;
constexpr std::size_t kWindowPerWorker = 64;
constexpr unsigned kMaxWorkers = 16;
constexpr int kDeflateLevel = 6;

}  // namespace

unsigned backup_worker_count() {
  // hardware_concurrency() may answer 0 when the count is unknown, which becomes 1 here; 64 cores
  // become 16 workers.
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers);
}

// One thread's reader and compressor; its deflate state is reset per file
// rather than made anew.
class EntryPipeline::Worker {
 public:
  explicit Worker(EntryPipeline& pipeline)
      : pipeline_(pipeline), in_(new char[kPieceSize]), out_(new char[kPieceSize]) {
    // Negative window bits select raw deflate without the zlib header and trailer, the form zip
    // entries hold. The CRC is therefore computed separately in copy().
    if (deflateInit2(&z_, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~Worker() { deflateEnd(&z_); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void process(std::size_t i) {
    const SourceFile& file = pipeline_.files_[i];
    UniqueFd fd(-1);
    const OpenedSource opened = file.held ? file.held->opened : open_source(file, fd);
    pipeline_.publish_opened(i, opened);
    // A file that did not open still gets an end, because end() waits until there is one.
    if (!opened.opened) return pipeline_.publish_end(i, SourceEnd{});
    SourceEnd end;
    if (copy(i, file, fd.get(), end)) pipeline_.publish_end(i, std::move(end));
  }

 private:
  static OpenedSource open_source(const SourceFile& file, UniqueFd& fd) {
    // No link is followed and a FIFO swapped in since the walk cannot block us.
    fd = UniqueFd(::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st{};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return {true, st.st_mtime, st.st_mode};
  }

  // The next piece into in_, from the held content when there is one.
  ssize_t read_piece(const SourceFile& file, int fd, std::uint64_t offset) {
    // Held content behaves like read(): once `offset` reaches its length the answer is 0, which
    // copy() takes as the end of the file. The descriptor is -1 in that case and is not touched.
    if (!file.held) return ::read(fd, in_.get(), kPieceSize);
    const std::string& bytes = file.held->bytes;
    const std::size_t n = std::min<std::uint64_t>(kPieceSize, bytes.size() - offset);
    std::memcpy(in_.get(), bytes.data() + offset, n);
    return static_cast<ssize_t>(n);
  }

  // False when the pipeline stopped before the file's end.
  bool copy(std::size_t i, const SourceFile& file, int fd, SourceEnd& end) {
    uLong crc = crc32(0, nullptr, 0);
    if (file.deflated) deflateReset(&z_);
    // An exception in an earlier file may have left bytes in out_, and they must not lead this
    // file's data.
    used_ = 0;
    while (true) {
      const ssize_t n = read_piece(file, fd, end.size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        end.error = CoreError::io_errno(display_path(file.path));
        return true;
      }
      const auto got = static_cast<std::size_t>(n);
      end.size += got;
      crc = crc32_z(crc, reinterpret_cast<const Bytef*>(in_.get()), got);
      // Tested on the bytes actually read, since a file can grow after it was listed, and before
      // the piece that crosses the limit is handed over.
      if (!file.large && end.size > kZip32Max) {
        end.error = zip_entry_overflow(file.name);
        return true;
      }
      // Only an empty read marks the end, so the deflater is always finished by a call without
      // input, even for an empty file.
      const bool last = got == 0;
      const bool going = file.deflated ? deflate_piece(i, got, last, end) : store_piece(i, got, end);
      if (!going) return false;
      if (last) break;
    }
    end.crc = static_cast<std::uint32_t>(crc);
    return true;
  }

  bool store_piece(std::size_t i, std::size_t got, SourceEnd& end) {
    if (got == 0) return true;
    end.packed += got;
    return pipeline_.publish_piece(i, std::string(in_.get(), got));
  }

  // Output gathers in out_ across calls, so a piece leaves only when the buffer is full or the
  // file ends. At the end deflate is called until Z_STREAM_END, because what it still holds may
  // fill more than one buffer.
  bool deflate_piece(std::size_t i, std::size_t got, bool last, SourceEnd& end) {
    z_.next_in = reinterpret_cast<Bytef*>(in_.get());
    z_.avail_in = static_cast<uInt>(got);
    const int flush = last ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    do {
      z_.next_out = reinterpret_cast<Bytef*>(out_.get() + used_);
      z_.avail_out = static_cast<uInt>(kPieceSize - used_);
      rc = deflate(&z_, flush);
      used_ = kPieceSize - z_.avail_out;
      if (used_ == kPieceSize && !hand_over(i, end)) return false;
    } while (z_.avail_in > 0 || (last && rc != Z_STREAM_END));
    return !last || hand_over(i, end);
  }

  bool hand_over(std::size_t i, SourceEnd& end) {
    if (used_ == 0) return true;
    end.packed += used_;
    std::string piece(out_.get(), used_);
    used_ = 0;
    return pipeline_.publish_piece(i, std::move(piece));
  }

  EntryPipeline& pipeline_;
  z_stream z_{};
  std::unique_ptr<char[]> in_;
  std::unique_ptr<char[]> out_;
  std::size_t used_ = 0;  // bytes of out_ not yet handed over
};

EntryPipeline::EntryPipeline(const std::vector<SourceFile>& files, unsigned workers)
    : files_(files), slots_(files.size()) {
  // There is no use for more threads than files: 8 workers and 3 files give 3 threads, a window of
  // 192 files and room for 48 pieces.
  const unsigned count = std::max(1u, std::min<unsigned>(workers, static_cast<unsigned>(files.size())));
  window_ = std::max<std::size_t>(kWindowPerWorker * count, 8);
  max_buffered_ = kPiecesPerWorker * count;
  // The threads start last because they read window_ and max_buffered_ at once.
  for (unsigned w = 0; w < count && !files.empty(); ++w) threads_.emplace_back([this] { run_worker(); });
}

EntryPipeline::~EntryPipeline() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  file_free_.notify_all();
  room_.notify_all();
  // The mutex is free again by now; a worker leaving its wait needs it, so joining under the lock
  // would hang.
  threads_.clear();  // joins
}

void EntryPipeline::run_worker() {
  std::optional<Worker> worker;
  while (auto i = take_file()) {
    // A worker that throws (out of memory) fails its file rather than the process.
    try {
      // Made inside the try, so a failure to set up the buffers or the deflater is reported on the
      // file already claimed. `worker` then stays empty and the next file tries again.
      if (!worker) worker.emplace(*this);
      worker->process(*i);
    } catch (const std::exception& e) {
      std::lock_guard lock(mutex_);
      Slot& slot = slots_[*i];
      // Without a value here the caller would wait in opened() forever. The failure itself travels
      // in the end, after any pieces already handed over.
      if (!slot.opened) slot.opened = OpenedSource{true, 0, 0};
      slot.end = SourceEnd{.error = CoreError::other(e.what())};
      wake_caller_for(*i);
    }
  }
}

std::optional<std::size_t> EntryPipeline::take_file() {
  std::unique_lock lock(mutex_);
  // With released_ at 3 and a window of 64, files up to index 66 may be claimed.
  file_free_.wait(lock, [&] { return stopping_ || next_ >= files_.size() || next_ < released_ + window_; });
  if (stopping_ || next_ >= files_.size()) return std::nullopt;
  return next_++;
}

void EntryPipeline::publish_opened(std::size_t i, OpenedSource opened) {
  std::lock_guard lock(mutex_);
  slots_[i].opened = opened;
  wake_caller_for(i);
}

bool EntryPipeline::publish_piece(std::size_t i, std::string piece) {
  std::unique_lock lock(mutex_);
  Slot& slot = slots_[i];
  // The file the caller is on passes even when the buffer is full. Otherwise later files could
  // hold all the room while the caller waited for a piece that could not be handed over.
  room_.wait(lock, [&] { return stopping_ || i == released_ || buffered_ < max_buffered_; });
  if (stopping_) return false;
  slot.pieces.push_back(std::move(piece));
  ++buffered_;
  wake_caller_for(i);
  return true;
}

void EntryPipeline::publish_end(std::size_t i, SourceEnd end) {
  std::lock_guard lock(mutex_);
  slots_[i].end = std::move(end);
  wake_caller_for(i);
}

// Call with mutex_ held, as released_ is read here. News of a later file needs no wake-up: the
// caller tests the slot under the lock before it waits, so it finds what was published earlier.
void EntryPipeline::wake_caller_for(std::size_t i) {
  if (i == released_) caller_wakes_.notify_one();
}

OpenedSource EntryPipeline::opened(std::size_t i) {
  std::unique_lock lock(mutex_);
  Slot& slot = slots_[i];
  caller_wakes_.wait(lock, [&] { return slot.opened.has_value(); });
  return *slot.opened;
}

std::optional<std::string> EntryPipeline::next_piece(std::size_t i) {
  std::unique_lock lock(mutex_);
  Slot& slot = slots_[i];
  caller_wakes_.wait(lock, [&] { return !slot.pieces.empty() || slot.end.has_value(); });
  // Pieces are given out before the end is considered, so an end published early cuts nothing off.
  if (slot.pieces.empty()) return std::nullopt;
  std::string piece = std::move(slot.pieces.front());
  slot.pieces.erase(slot.pieces.begin());
  --buffered_;
  lock.unlock();
  room_.notify_one();
  return piece;
}

SourceEnd EntryPipeline::end(std::size_t i) {
  std::unique_lock lock(mutex_);
  Slot& slot = slots_[i];
  caller_wakes_.wait(lock, [&] { return slot.end.has_value(); });
  SourceEnd end = std::move(*slot.end);
  buffered_ -= slot.pieces.size();  // none, unless the caller gave up on the file
  // Resetting the slot frees its memory, and moving released_ opens the window by one file, hence
  // a single wake-up for file_free_. The worker is done with the slot by then, since the end is
  // the last thing it publishes.
  slot = Slot{};
  released_ = i + 1;
  lock.unlock();
  file_free_.notify_one();
  // The worker of the next file may be waiting for room it no longer needs.
  room_.notify_all();
  return end;
}

}  // namespace orvn
