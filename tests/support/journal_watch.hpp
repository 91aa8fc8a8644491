// A watch, through the file-call seam (manager/durable_write.hpp), on what
// of a run's journal is on disk when a change that outlasts a power cut is
// made: a held file renamed into place, a program file the installer puts
// in, the registry's commit. A write lands on disk only once a flush
// covers it: of the file, of its folder for its name, or of its whole file
// system. The watch also logs the calls in order, can say a folder is on a
// file system of its own, and can stop the process right after a rename.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "manager/durable_write.hpp"

namespace orvn::test {

// One at a time: the seam is the process's. The download pool's threads
// go through it together, so each call takes the watch's lock.
class JournalWatch {
 public:
  struct Rules {
    // The journal folder (<resource>/Orvenast/journal).
    std::filesystem::path journal_dir;
    // Renames (by the target's real path) that make a change durable and
    // need the journal on disk first; `needs_copy` ones need what was made
    // below `copy_dir` (the copies the undo puts back) as well.
    std::function<bool(const std::filesystem::path& to)> needs_journal;
    std::function<bool(const std::filesystem::path& to)> needs_copy;
    std::filesystem::path copy_dir;
    // What the registry holds, read before each call: a change is a commit.
    std::function<std::string()> registry;
    // Called after each rename that succeeded.
    std::function<void(const std::filesystem::path& to)> after_rename;
    // Folders said to be on a file system of their own (their real paths).
    std::set<std::filesystem::path> other_file_system;
  };

  // One call: "write", "sync", "rename", "syncfs" or "commit" (the registry
  // seen changed since the call before), the path it concerns, and for a
  // rename the file renamed.
  struct Call {
    std::string kind;
    std::filesystem::path path;
    std::filesystem::path from = {};
  };

  explicit JournalWatch(Rules rules) : guard_(calls(std::move(rules))) {}
  JournalWatch(const JournalWatch&) = delete;
  JournalWatch& operator=(const JournalWatch&) = delete;

  // Each change made while something it needs was not on disk, and what.
  const std::vector<std::string>& violations() const { return state().violations; }
  // How many changes the rules checked.
  std::size_t checked() const { return state().checked; }
  const std::vector<Call>& log() const { return state().log; }

  static std::filesystem::path fd_path(int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  }

 private:
  struct State {
    Rules rules;
    std::vector<std::string> violations;
    std::size_t checked = 0;
    std::vector<Call> log;
    std::set<std::string> unsynced;  // "side lines", "journal", "names", "copy"
    std::set<ino_t> side_files;      // seen, so a new one is a new name
    std::set<std::filesystem::path> synced_temps;
    std::optional<std::string> registry;
    bool busy = false;
  };
  static State& state() {
    static State watched;
    return watched;
  }
  // Recursive: reading the registry may go through the seam again.
  static std::recursive_mutex& lock() {
    static std::recursive_mutex mutex;
    return mutex;
  }

  // The path with its folder's links resolved, as /proc names an open file.
  static std::filesystem::path real(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::weakly_canonical(p.parent_path(), ec) / p.filename();
  }
  static bool is_side(const std::filesystem::path& p) {
    return p.parent_path() == state().rules.journal_dir && p.native().ends_with(".json.steps");
  }
  static bool is_journal(const std::filesystem::path& p) {
    return p.parent_path() == state().rules.journal_dir && p.extension() == ".json";
  }
  static bool under(const std::filesystem::path& p, const std::filesystem::path& folder) {
    const auto rel = p.lexically_relative(folder);
    return !folder.empty() && !rel.empty() && *rel.begin() != "..";
  }

  static void check(const std::string& change, bool with_copy) {
    ++state().checked;
    std::string missing;
    for (const std::string& what : state().unsynced) {
      if (what != "copy" || with_copy) missing += (missing.empty() ? "" : ", ") + what;
    }
    if (!missing.empty()) state().violations.push_back(fmt::format("{} before the flush of: {}", change, missing));
  }

  // Before each call: a commit made since the call before.
  static void before_call() {
    if (state().busy || !state().rules.registry) return;
    state().busy = true;
    std::string now = state().rules.registry();
    state().busy = false;
    if (state().registry && now != *state().registry) {
      state().log.push_back({"commit", {}});
      check("the registry's commit", false);
    }
    state().registry = std::move(now);
  }

  static void on_write(int fd) {
    const auto path = fd_path(fd);
    if (!is_side(path)) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && state().side_files.insert(st.st_ino).second) state().unsynced.insert("names");
    state().unsynced.insert("side lines");
    state().log.push_back({"write", path});
  }

  static void on_sync(int fd) {
    const auto path = fd_path(fd);
    state().log.push_back({"sync", path});
    if (path == state().rules.journal_dir) state().unsynced.erase("names");
    else if (is_side(path)) state().unsynced.erase("side lines");
    else if (is_journal(path)) state().unsynced.erase("journal");
    else state().synced_temps.insert(path);
  }

  static void on_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    state().log.push_back({"rename", to, from});
    if (is_journal(to)) {
      if (!state().synced_temps.contains(from)) state().unsynced.insert("journal");
      state().unsynced.insert("names");
    }
    if (under(to, state().rules.copy_dir)) state().unsynced.insert("copy");
  }

  static FileCalls calls(Rules rules) {
    rules.journal_dir = real(rules.journal_dir);
    if (!rules.copy_dir.empty()) rules.copy_dir = real(rules.copy_dir);
    state() = State{std::move(rules)};
    return {
        [](const char* path, mode_t mode) {
          const std::lock_guard hold(lock());
          before_call();
          if (!state().busy && under(real(path), state().rules.copy_dir)) state().unsynced.insert("copy");
          return system_file_calls().create(path, mode);
        },
        system_file_calls().read,
        [](int fd, const void* bytes, std::size_t size) -> ssize_t {
          const std::lock_guard hold(lock());
          before_call();
          if (!state().busy) on_write(fd);
          return system_file_calls().write(fd, bytes, size);
        },
        [](int fd) {
          const std::lock_guard hold(lock());
          before_call();
          const int done = system_file_calls().sync(fd);
          if (done == 0 && !state().busy) on_sync(fd);
          return done;
        },
        [](const char* from, const char* to, unsigned flags) {
          const std::lock_guard hold(lock());
          before_call();
          if (!state().busy) {
            const std::filesystem::path target = real(to);
            const bool copy = state().rules.needs_copy && state().rules.needs_copy(target);
            if (copy || (state().rules.needs_journal && state().rules.needs_journal(target))) {
              check("rename to " + target.string(), copy);
            }
          }
          const int done = system_file_calls().rename(from, to, flags);
          if (done == 0 && !state().busy) {
            on_rename(real(from), real(to));
            if (state().rules.after_rename) state().rules.after_rename(real(to));
          }
          return done;
        },
        [](int fd) {
          const std::lock_guard hold(lock());
          before_call();
          const int done = system_file_calls().sync_file_system(fd);
          if (done == 0) {
            state().log.push_back({"syncfs", fd_path(fd)});
            state().unsynced.clear();
          }
          return done;
        },
        [](const char* path, struct stat* info) {
          const int done = system_file_calls().stat(path, info);
          if (done == 0 && state().rules.other_file_system.contains(real(path))) info->st_dev = ~info->st_dev;
          return done;
        },
    };
  }

  ScopedFileCalls guard_;
};

}  // namespace orvn::test
