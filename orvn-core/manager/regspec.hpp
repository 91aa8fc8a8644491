// One ReaPack registry entry as the program means to write it: the package's
// identity, what ReaPack shows for it, and every file the entry owns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/extra.hpp"
#include "json/json.hpp"

namespace orvn {

// One row of the registry's `files` table.
struct RegFile {
  std::string path;       // relative to the resource folder
  std::int64_t main = 0;  // action-section bits; 0 for a file that is no action
  std::int64_t type = 0;  // ReaPack's per-file type number
  bool operator==(const RegFile&) const = default;
};

// `remote`, `category` and `package` name the entry: the registry holds at
// most one entry per such triple.
struct RegSpec {
  std::string remote;
  std::string category;
  std::string package;
  std::string desc;
  std::int64_t kind = 0;  // ReaPack's package type number (column `type`)
  std::string version;
  std::string author;
  std::int64_t flags = 0;
  std::vector<RegFile> files;
  bool operator==(const RegSpec&) const = default;
};

}  // namespace orvn

namespace orvn::json {

template <>
struct Codec<RegFile> : TupleCodec<RegFile, Codec<RegFile>> {
  static constexpr auto members = std::tuple{&RegFile::path, &RegFile::main, &RegFile::type};
};

template <>
struct Codec<RegSpec> : StructCodec<RegSpec, Codec<RegSpec>> {
  static constexpr std::string_view expected = "struct RegSpec";
  static constexpr auto fields =
      std::tuple{field("remote", &RegSpec::remote),   field("category", &RegSpec::category),
                 field("package", &RegSpec::package), field("desc", &RegSpec::desc),
                 field("kind", &RegSpec::kind),       field("version", &RegSpec::version),
                 field("author", &RegSpec::author),   field("flags", &RegSpec::flags),
                 field("files", &RegSpec::files)};
};

}  // namespace orvn::json
