// Shared by the archive drivers: each input is written as an archive into a
// sandbox, unpacked below it with a small budget, and everything in the
// sandbox must then lie in the extraction folder, links included.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "manager/paths.hpp"

namespace orvn::fuzz {

namespace fs = std::filesystem;

// Made on first use and removed when the run ends.
class Sandbox {
 public:
  Sandbox()
      : root_(fs::temp_directory_path() / ("orvn-fuzz-archive-" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(root_ / "stage");
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

inline const fs::path& sandbox() {
  static const Sandbox box;
  return box.root();
}

// Aborts when anything but the archive and the extraction folder exists, or
// when a link in the folder resolves outside it.
inline void check_sandbox(const fs::path& archive, const fs::path& into) {
  const fs::path real_into = fs::weakly_canonical(into);
  for (auto it = fs::recursive_directory_iterator(sandbox()); it != fs::end(it); ++it) {
    const fs::path& p = it->path();
    if (p == sandbox() / "stage" || p == archive) continue;
    const auto rel = p.lexically_relative(into);
    if (rel.empty() || *rel.begin() == "..") std::abort();
    if (it->is_symlink()) {
      const fs::path target = fs::weakly_canonical(p);
      const auto inside = target.lexically_relative(real_into);
      if (inside.empty() || *inside.begin() == "..") std::abort();
    }
  }
}

template <class Extract>
int run_archive_input(const std::uint8_t* data, std::size_t size, const char* name,
                      Extract extract) {
  const fs::path archive = sandbox() / "stage" / name;
  const fs::path into = sandbox() / "stage" / "out";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  fs::create_directories(into);
  auto done = extract(archive, into);
  if (!done && done.error().message().empty()) std::abort();
  check_sandbox(archive, into);
  fs::remove_all(into);
  return 0;
}

}  // namespace orvn::fuzz
