#include "exec/archive.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "exec/files.hpp"
#include "exec/program_dir.hpp"
#include "manager/durable_write.hpp"
#include "manager/paths.hpp"
#include "platform/archive_calls.hpp"
#include "platform/zip_calls.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

CoreError too_large() { return CoreError::unsupported("archive too large"); }

CoreError unsafe_tar_entry(std::string_view name) {
  return CoreError::other(fmt::format("unsafe tar entry: {}", name));
}

// The pieces of an entry name joined with "/", without empty and "."
// pieces; nothing when it is absolute or climbs with "..".
std::optional<std::string> enclosed_path_text(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::string text;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view piece = name.substr(start, end - start);
    if (piece == "..") return std::nullopt;
    if (!piece.empty() && piece != ".") {
      if (!text.empty()) text += '/';
      text += piece;
    }
    start = end + 1;
  }
  return text;
}

// Where an entry lands below `into`, or nothing when the entry may not:
// a path refused by safe_join, or one through a link an earlier entry made.
std::optional<fs::path> entry_destination(const fs::path& into, const std::string& text) {
  auto path = safe_join(into, text);
  if (!path || path_crosses_link(into, *path)) return std::nullopt;
  return path;
}

// One unpacked file, written under a temporary sibling and renamed over the
// destination when complete, so a link standing at the destination is
// replaced rather than written through. Stage files are not synced: the
// stage folder is thrown away with its run.
class StageFile {
 public:
  // `mode` goes through the umask, as it does for tar and unzip.
  Status open(const fs::path& destination, mode_t mode) {
    destination_ = destination;
    if (auto made = ensure_dir(destination.parent_path()); !made) return made;
    TempFile temp = create_temp_file(destination, mode & 0777);
    if (temp.fd.get() < 0) return fail(CoreError::io_errno(display_path(destination)));
    fd_ = std::move(temp.fd);
    temp_ = std::move(temp.path);
    return {};
  }
  Status write(std::string_view bytes) {
    if (!write_all(fd_.get(), bytes)) return fail(CoreError::io_errno(display_path(destination_)));
    return {};
  }
  // Sparse entries come in blocks with holes between them.
  Status write_at(std::int64_t offset, std::string_view bytes) {
    if (::lseek(fd_.get(), offset, SEEK_SET) < 0) {
      return fail(CoreError::io_errno(display_path(destination_)));
    }
    return write(bytes);
  }
  Status truncate(std::int64_t size) {
    if (::ftruncate(fd_.get(), size) != 0)
      return fail(CoreError::io_errno(display_path(destination_)));
    return {};
  }
  Status commit() {
    if (::close(fd_.release()) != 0 || ::rename(temp_.c_str(), destination_.c_str()) != 0) {
      return fail(CoreError::io_errno(display_path(destination_)));
    }
    temp_.clear();
    return {};
  }
  ~StageFile() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }

 private:
  fs::path destination_;
  fs::path temp_;
  UniqueFd fd_{-1};
};

// --- zip ---------------------------------------------------------------------

// An open archive with the calls that read it.
struct ZipReading {
  const ZipCalls& libzip;
  zip_t* zip;
};

CoreError zip_parse_error(ZipReading in) {
  return CoreError::parse("zip", in.libzip.strerror(in.zip));
}

// An entry's data, at most `limit` bytes of it.
Result<std::string> read_zip_entry(ZipReading in, zip_uint64_t index, std::uint64_t limit,
                                   const fs::path& destination) {
  const auto close = [&](zip_file_t* f) { in.libzip.fclose(f); };
  std::unique_ptr<zip_file_t, decltype(close)> file(in.libzip.fopen_index(in.zip, index, 0), close);
  if (!file) return fail(CoreError::io(display_path(destination), in.libzip.strerror(in.zip)));
  std::string data;
  char buffer[256 * 1024];
  while (data.size() < limit) {
    const auto want = std::min<std::uint64_t>(sizeof buffer, limit - data.size());
    const zip_int64_t n = in.libzip.fread(file.get(), buffer, want);
    if (n < 0) {
      return fail(CoreError::io(display_path(destination), in.libzip.file_strerror(file.get())));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

Status check_declared_sizes(ZipReading in, zip_int64_t count, std::uint64_t budget) {
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (in.libzip.stat_index(in.zip, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      return fail(zip_parse_error(in));
    }
    const std::uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    if (total > budget) return fail(too_large());
  }
  return {};
}

Status unpack_zip_entry(ZipReading in, zip_uint64_t index, const fs::path& into,
                        std::uint64_t budget, std::uint64_t& written) {
  zip_stat_t st;
  if (in.libzip.stat_index(in.zip, index, 0, &st) != 0) return fail(zip_parse_error(in));
  const char* name = in.libzip.get_name(in.zip, index, ZIP_FL_ENC_GUESS);
  if (!name) return fail(zip_parse_error(in));
  const std::string_view stored(name);
  const bool folder = stored.ends_with('/') || stored.ends_with('\\');
  const auto text = zip_entry_path_text(stored);
  if (text && text->empty() && folder) return {};
  auto destination = text ? entry_destination(into, *text) : std::nullopt;
  if (!destination) return fail(unsafe_zip_entry_error(stored));
  if (folder) return ensure_dir(*destination);
  const std::uint64_t remaining = budget > written ? budget - written : 0;
  auto data = read_zip_entry(in, index, remaining + 1, *destination);
  if (!data) return fail(std::move(data.error()));
  written += data->size();
  if (data->size() > remaining) return fail(too_large());
  StageFile file;
  if (auto opened = file.open(*destination, 0666); !opened) return opened;
  if (auto done = file.write(*data); !done) return done;
  return file.commit();
}

// --- tar.xz ------------------------------------------------------------------

// Decodes the xz stream on its own thread, as `xz -d | tar -x` would, and
// hands the tar reader at most `budget` bytes of it. Whether more would
// have followed is known once the reader is done.
class XzPipe {
 public:
  XzPipe(int fd, std::uint64_t budget) : fd_(fd), budget_(budget) {
    thread_ = std::thread([this] { decode(); });
  }
  ~XzPipe() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // The next piece of decoded data; empty at the end. False on a decoder
  // failure within the budget, with `error` set.
  bool next(std::string& piece) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !queue_.empty() || finished_; });
    if (!queue_.empty()) {
      piece = std::move(queue_.front());
      queue_.pop_front();
      consumed_ += piece.size();
      changed_.notify_all();
      return true;
    }
    piece.clear();
    return error_.empty();
  }

  std::string error() {
    std::lock_guard lock(mutex_);
    return error_;
  }
  // Reads what the tar reader left after the end of the archive, so whether
  // the stream goes past the budget does not depend on how far it read ahead.
  void drain() {
    std::string piece;
    while (next(piece) && !piece.empty()) {
    }
  }
  // The whole budget went to the reader and the decoder had more, or
  // failed, after it.
  bool over_budget() {
    std::lock_guard lock(mutex_);
    return beyond_ && consumed_ == budget_;
  }

 private:
  static constexpr std::size_t kPiece = 1 << 20;
  static constexpr std::size_t kQueued = 4;
  // A crafted header can ask for gigabytes of dictionary.
  static constexpr std::uint64_t kMemoryLimit = 256ull << 20;

  void finish(std::string error, bool beyond) {
    std::lock_guard lock(mutex_);
    finished_ = true;
    error_ = std::move(error);
    beyond_ = beyond;
    changed_.notify_all();
  }

  // False when the reader has stopped listening.
  bool push(std::string piece) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < kQueued || stopped_; });
    if (stopped_) return false;
    queue_.push_back(std::move(piece));
    changed_.notify_all();
    return true;
  }

  void decode() {
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&stream, kMemoryLimit, LZMA_CONCATENATED) != LZMA_OK) {
      return finish("xz decoder could not start", false);
    }
    std::unique_ptr<lzma_stream, decltype(&lzma_end)> owned(&stream, &lzma_end);
    std::vector<std::uint8_t> input(256 * 1024);
    std::string output(kPiece, '\0');
    std::uint64_t delivered = 0;
    lzma_action action = LZMA_RUN;
    while (true) {
      if (stream.avail_in == 0 && action == LZMA_RUN) {
        const ssize_t n = ::read(fd_, input.data(), input.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return finish(std::error_code(errno, std::generic_category()).message(),
                                 delivered == budget_);
        stream.next_in = input.data();
        stream.avail_in = static_cast<std::size_t>(n);
        if (n == 0) action = LZMA_FINISH;
      }
      stream.next_out = reinterpret_cast<std::uint8_t*>(output.data());
      stream.avail_out = output.size();
      const lzma_ret ret = lzma_code(&stream, action);
      const std::size_t got = output.size() - stream.avail_out;
      if (got > 0) {
        // One byte past the budget settles the question; nothing past it is handed on.
        const std::uint64_t room = budget_ - delivered;
        const bool beyond = got > room;
        const std::size_t pass = beyond ? static_cast<std::size_t>(room) : got;
        if (pass > 0 && !push(output.substr(0, pass))) return;
        delivered += pass;
        if (beyond) return finish({}, true);
      }
      if (ret == LZMA_STREAM_END) return finish({}, false);
      if (ret == LZMA_MEMLIMIT_ERROR) {
        return finish("xz stream needs more than 256 MiB of memory to decode", false);
      }
      if (ret != LZMA_OK) {
        return finish(fmt::format("xz data is damaged (lzma error {})", static_cast<int>(ret)),
                      delivered == budget_);
      }
    }
  }

  int fd_;
  std::uint64_t budget_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::uint64_t consumed_ = 0;
  bool finished_ = false;
  bool stopped_ = false;
  bool beyond_ = false;
  std::string error_;
  std::thread thread_;
};

struct TarReader {
  TarReader(const ArchiveCalls& calls, int fd, std::uint64_t budget)
      : libarchive(calls), pipe(fd, budget) {}
  const ArchiveCalls& libarchive;
  XzPipe pipe;
  std::string piece;
};

la_ssize_t tar_read(struct archive* a, void* data, const void** buffer) {
  auto* reader = static_cast<TarReader*>(data);
  if (!reader->pipe.next(reader->piece)) {
    reader->libarchive.set_error(a, EIO, "%s", reader->pipe.error().c_str());
    return -1;
  }
  *buffer = reader->piece.data();
  return static_cast<la_ssize_t>(reader->piece.size());
}

class TarUnpacker {
 public:
  TarUnpacker(const ArchiveCalls& libarchive, struct archive* a, const fs::path& archive,
              const fs::path& into, std::uint64_t budget)
      : libarchive_(libarchive), a_(a), archive_(archive), into_(into), budget_(budget) {}

  Status run() {
    while (true) {
      struct archive_entry* entry = nullptr;
      const int r = libarchive_.read_next_header(a_, &entry);
      if (r == ARCHIVE_EOF) return {};
      if (r < ARCHIVE_WARN) return read_error();
      if (auto done = unpack(entry); !done) return done;
    }
  }

 private:
  CoreError reader_error() const {
    const char* text = libarchive_.error_string(a_);
    return CoreError::io(display_path(archive_), text ? text : "unreadable tar data");
  }
  Status read_error() const { return fail(reader_error()); }

  Status unpack(struct archive_entry* entry) {
    const char* name = libarchive_.entry_pathname(entry);
    if (!name) return read_error();
    const auto text = enclosed_path_text(name);
    const auto type = libarchive_.entry_filetype(entry);
    if (text && text->empty() && type == AE_IFDIR) return {};
    auto destination = text ? entry_destination(into_, *text) : std::nullopt;
    if (!destination) return fail(unsafe_tar_entry(name));
    if (const char* target = libarchive_.entry_hardlink(entry)) {
      return copy_hard_link(name, target, *destination);
    }
    switch (type) {
      case AE_IFDIR: return ensure_dir(*destination);
      case AE_IFREG: return write_file(entry, *destination);
      case AE_IFLNK: return make_symlink(name, libarchive_.entry_symlink(entry), *destination);
      default: return {};  // devices, FIFOs and sockets have no place in a download
    }
  }

  Status write_file(struct archive_entry* entry, const fs::path& destination) {
    // A sparse entry's holes take no room in the stream, so its size is
    // counted against the budget on its own.
    const auto declared =
        static_cast<std::uint64_t>(std::max<la_int64_t>(libarchive_.entry_size(entry), 0));
    unpacked_ += std::min(declared, budget_ + 1);
    if (unpacked_ > budget_) return fail(too_large());
    StageFile file;
    if (auto opened = file.open(destination, libarchive_.entry_perm(entry)); !opened) return opened;
    while (true) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int r = libarchive_.read_data_block(a_, &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return read_error();
      const std::string_view bytes(static_cast<const char*>(block), size);
      if (auto done = file.write_at(offset, bytes); !done) return done;
    }
    // A hole at the end has no block of its own.
    if (auto sized = file.truncate(libarchive_.entry_size(entry)); !sized) return sized;
    return file.commit();
  }

  // A hard link gets a copy of the file it names, which must be one this
  // archive has already put in the folder.
  Status copy_hard_link(const char* name, const char* target, const fs::path& destination) {
    const auto text = enclosed_path_text(target);
    const auto source = text ? entry_destination(into_, *text) : std::nullopt;
    if (!source) return fail(unsafe_tar_entry(name));
    auto copied = copy_program_file(*source, destination);
    if (!copied) return fail(std::move(copied.error()));
    return {};
  }

  // Only a link that leads down from where it stands is made: with no ".."
  // in any target, no chain of links can climb out of the folder, whatever
  // order the entries come in.
  Status make_symlink(const char* name, const char* target, const fs::path& destination) {
    const std::string_view to = target ? target : "";
    if (to.empty() || !enclosed_path_text(to)) return fail(unsafe_tar_entry(name));
    if (auto made = ensure_dir(destination.parent_path()); !made) return made;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(destination, ec)) || fs::is_regular_file(destination)) {
      fs::remove(destination, ec);
    }
    fs::create_symlink(fs::path(to), destination, ec);
    if (ec) return fail(CoreError::io(display_path(destination), ec));
    return {};
  }

  const ArchiveCalls& libarchive_;
  struct archive* a_;
  const fs::path& archive_;
  const fs::path& into_;
  std::uint64_t budget_;
  std::uint64_t unpacked_ = 0;
};

}  // namespace

Result<ArchiveKind> archive_kind(const fs::path& archive) {
  const std::string lower = ascii_lower(archive.string());
  if (lower.ends_with(".zip") || lower.ends_with(".reaperthemezip")) return ArchiveKind::Zip;
  if (lower.ends_with(".tar.xz")) return ArchiveKind::TarXz;
  return fail(unsupported_archive_type(archive));
}

CoreError unsupported_archive_type(const fs::path& archive) {
  return CoreError::unsupported(fmt::format("archive type: {}", ascii_lower(archive.string())));
}

Status extract_archive(const fs::path& archive, const fs::path& into) {
  if (auto made = ensure_dir(into); !made) return made;
  auto kind = archive_kind(archive);
  if (!kind) return fail(std::move(kind.error()));
  return *kind == ArchiveKind::Zip ? extract_zip(archive, into, kUnpackLimit)
                                   : extract_tar_xz(archive, into, kUnpackLimit);
}

std::string zip_error_text(int code) {
  auto libzip = zip_calls();
  if (!libzip) return std::move(libzip.error());
  zip_error_t error;
  (*libzip)->error_init_with_code(&error, code);
  std::string text = (*libzip)->error_strerror(&error);
  (*libzip)->error_fini(&error);
  return text;
}

std::optional<std::string> zip_entry_path_text(std::string_view stored) {
  if (path_has_nul(stored)) return std::nullopt;
  std::string name(stored);
  std::replace(name.begin(), name.end(), '\\', '/');
  return enclosed_path_text(name);
}

Status extract_zip(const fs::path& archive, const fs::path& into, std::uint64_t budget) {
  auto libzip = zip_calls();
  if (!libzip) return fail(CoreError::other(std::move(libzip.error())));
  const int fd = ::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(CoreError::io_errno(display_path(archive)));
  int code = 0;
  const ZipHandle zip((*libzip)->fdopen(fd, ZIP_RDONLY, &code));
  if (!zip) {
    ::close(fd);
    return fail(CoreError::parse("zip", zip_error_text(code)));
  }
  const ZipReading in{**libzip, zip.get()};
  const zip_int64_t count = (*libzip)->get_num_entries(zip.get(), 0);
  if (count < 0) return fail(zip_parse_error(in));
  if (auto checked = check_declared_sizes(in, count, budget); !checked) return checked;
  std::uint64_t written = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    if (auto done = unpack_zip_entry(in, static_cast<zip_uint64_t>(i), into, budget, written);
        !done) {
      return done;
    }
  }
  return {};
}

Status extract_tar_xz(const fs::path& archive, const fs::path& into, std::uint64_t budget) {
  UniqueFd file(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return fail(CoreError::io_errno(display_path(archive)));
  return extract_tar_xz(std::move(file), archive, into, budget);
}

Status extract_tar_xz(UniqueFd file, const fs::path& archive, const fs::path& into,
                      std::uint64_t budget) {
  auto found = archive_calls();
  if (!found) return fail(CoreError::other(std::move(found.error())));
  const ArchiveCalls& libarchive = **found;
  TarReader reader(libarchive, file.get(), budget);
  const auto free = [&](struct archive* opened) { libarchive.read_free(opened); };
  std::unique_ptr<struct archive, decltype(free)> a(libarchive.read_new(), free);
  libarchive.read_support_format_tar(a.get());
  Status outcome;
  if (libarchive.read_open(a.get(), &reader, nullptr, tar_read, nullptr) != ARCHIVE_OK) {
    const char* text = libarchive.error_string(a.get());
    outcome = fail(CoreError::io(display_path(archive), text ? text : "not a tar archive"));
  } else {
    outcome = TarUnpacker(libarchive, a.get(), archive, into, budget).run();
  }
  if (outcome) reader.pipe.drain();
  // A stream cut at the budget may make the reader fail; the cause is the size.
  if (reader.pipe.over_budget()) return fail(too_large());
  return outcome;
}

}  // namespace orvn
