#include "sources/reapack_entries.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "sources/prefixed_sha256.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace {

struct TypeInfo {
  std::string_view folder;
  ComponentKind kind;
  // Scripts and their kin are filed under the index's and the category's folders.
  bool index_folders;
};

constexpr std::array<std::pair<std::string_view, std::uint32_t>, 13> kTypeNumbers{{
    {"script", 1},      {"extension", 2},    {"effect", 3},         {"data", 4},
    {"theme", 5},       {"langpack", 6},     {"webinterface", 7},   {"projecttpl", 8},
    {"tracktpl", 9},    {"midinotenames", 10}, {"automationitem", 11}, {"autoitem", 11},
    {"keymap", 12},
}};

// Indexed by type number.
constexpr std::array<TypeInfo, 13> kTypes{{
    {"", ComponentKind::Other, false},
    {"Scripts", ComponentKind::Script, true},
    {"UserPlugins", ComponentKind::Extension, false},
    {"Effects", ComponentKind::Effect, true},
    {"Data", ComponentKind::Data, false},
    {"ColorThemes", ComponentKind::Theme, false},
    {"LangPack", ComponentKind::LangPack, false},
    {"reaper_www_root", ComponentKind::WebInterface, false},
    {"ProjectTemplates", ComponentKind::ProjectTemplate, false},
    {"TrackTemplates", ComponentKind::TrackTemplate, false},
    {"MIDINoteNames", ComponentKind::Other, false},
    {"AutomationItems", ComponentKind::Other, true},
    {"KeyMaps", ComponentKind::Other, true},
}};

constexpr std::uint32_t kScript = 1;
constexpr std::uint32_t kExtension = 2;
constexpr std::uint32_t kEffect = 3;
constexpr std::uint32_t kTheme = 5;

// The type a source files under: its own when it names a known one.
std::uint32_t effective_type(std::optional<std::string_view> source_type, std::uint32_t package) {
  const std::uint32_t own = source_type ? reapack_type_number(*source_type) : 0;
  return own != 0 ? own : package;
}

// How well a source's platform text suits the catalog's platform; none when
// it does not apply at all.
std::optional<int> platform_score(std::optional<std::string_view> text, Platform platform) {
  if (!text || *text == "all") return 0;
  const std::string_view key = *text;
  const PlatformFamily family = platform_family(platform);
  if (key == "windows") return family == PlatformFamily::Windows ? std::optional(1) : std::nullopt;
  if (key == "darwin") return family == PlatformFamily::Macos ? std::optional(1) : std::nullopt;
  if (key == "linux") return family == PlatformFamily::Linux ? std::optional(1) : std::nullopt;
  if (key == "win64") {
    if (platform == Platform::Win64) return 3;
    if (platform == Platform::WinArm64ec) return 2;
    return std::nullopt;
  }
  static constexpr std::pair<std::string_view, Platform> kExact[] = {
      {"windows-arm64ec", Platform::WinArm64ec}, {"darwin64", Platform::Darwin64},
      {"darwin-arm64", Platform::DarwinArm64},   {"linux64", Platform::LinuxX86_64},
      {"linux-aarch64", Platform::LinuxAarch64}, {"linux-armv7l", Platform::LinuxArmv7l},
  };
  for (const auto& [name, exact] : kExact) {
    if (key == name) return platform == exact ? std::optional(3) : std::nullopt;
  }
  return std::nullopt;
}

// Appends the parts of a category or file path, each after a '/'; false
// when a ".." would remove a component at or below `floor`. Components hold
// no '/', so the last one starts after the last '/'.
bool add_components(std::string& path, std::size_t& count, std::string_view text,
                    std::size_t floor) {
  // Separators are looked for with memchr; a backslash is rare, so its next
  // position is kept rather than looked for again with every part.
  std::size_t backslash = text.find('\\');
  std::size_t start = 0;
  while (start <= text.size()) {
    if (backslash < start) backslash = text.find('\\', start);
    const std::size_t end = std::min({text.find('/', start), backslash, text.size()});
    const std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (count <= floor) return false;
      path.resize(path.rfind('/'));
      --count;
    } else {
      path += '/';
      path += part;
      ++count;
    }
  }
  return true;
}

// An index name becomes one folder as it stands, so it must not name another
// folder: "." and ".." and names holding a separator could place files
// outside the index's folder. An empty name adds no folder at all.
bool is_unsafe_index_name(std::string_view name) {
  return name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos;
}

// ReaPack's multihash form: "1220" and the 64 hex digits of a SHA-256.
std::optional<std::string> multihash_sha256(std::optional<std::string_view> hash) {
  if (!hash) return std::nullopt;
  return prefixed_sha256(std::string(*hash), "1220");
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

bool is_true_word(std::string_view word) { return word == "1" || ascii_iequal(word, "true"); }

// A script filed under "MIDI Editor" (first category part, any case) is
// registered in the MIDI editor's section by default.
bool is_midi_editor_category(std::string_view category) {
  const std::string_view first_part = category.substr(0, category.find('/'));
  return ascii_iequal(trim_unicode_white_space(first_part), "midi editor");
}

// The words of the source's `main` value, split at white space, become its
// sections, the first of each kept; an empty or blank value stands for the
// default section, "main". `type` is the source's effective type.
std::vector<std::string> source_sections(const IndexSource& source, std::uint32_t type,
                                         bool midi_category) {
  std::vector<std::string> sections;
  if (!source.main) return sections;
  const std::string_view fallback = type == kScript && midi_category ? "midi_editor" : "main";
  const auto add = [&](std::string_view word) {
    if (is_true_word(word)) word = fallback;
    if (std::ranges::find(sections, word) == sections.end()) sections.emplace_back(word);
  };
  for_each_word(*source.main, add);
  if (sections.empty()) sections.emplace_back("main");
  return sections;
}

// Joined by hand into one allocation: an id is made for every package, and
// formatting costs several times as much.
std::string package_id(std::string_view index_name, std::string_view category,
                       const IndexPackage& package) {
  std::string id;
  if (reapack_type_number(package.type) == kExtension) {
    id.reserve(4 + package.name.size());
    id.append("ext:").append(package.name);
    return id;
  }
  id.reserve(6 + index_name.size() + category.size() + package.name.size());
  id.append("pkg:").append(index_name).append("/").append(category).append("/");
  id.append(package.name);
  return id;
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "Clean.theme" is shown as "Clean"; a long or unusual suffix is part of the name.
std::string without_short_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  const std::string_view extension = name.substr(dot + 1);
  if (extension.empty() || extension.size() > 10 || !std::ranges::all_of(extension, is_ascii_alnum)) {
    return std::string(name);
  }
  return std::string(name.substr(0, dot));
}

std::string_view last_path_part(std::string_view text) {
  const std::size_t separator = text.find_last_of("/\\");
  return separator == std::string_view::npos ? text : text.substr(separator + 1);
}

bool has_ascii_letter(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; });
}

// The folder of one type's files for one category, made once per package
// rather than for each of its files.
struct TargetFolder {
  std::string path;
  std::size_t count = 0;  // components in `path`
  std::size_t floor = 0;  // the components a file's ".." may not remove
};

std::optional<TargetFolder> target_folder(std::string_view index_name, std::string_view category,
                                          std::uint32_t type) {
  if (type == 0) return std::nullopt;
  const TypeInfo& info = kTypes[type];
  TargetFolder folder{std::string(info.folder), 1, 1};
  if (info.index_folders) {
    if (is_unsafe_index_name(index_name)) return std::nullopt;
    // Room for the longest result, made once rather than grown part by part.
    folder.path.reserve(info.folder.size() + index_name.size() + category.size() + 2);
    if (!index_name.empty()) {
      folder.path += '/';
      folder.path += index_name;
      folder.count = folder.floor = 2;
    }
    if (!add_components(folder.path, folder.count, category, folder.floor)) return std::nullopt;
  }
  return folder;
}

// None without a folder: the type has no place.
std::optional<std::string> file_target(const std::optional<TargetFolder>& in,
                                       std::optional<std::string_view> file,
                                       std::string_view package_name) {
  const std::string_view leaf = file && !file->empty() ? *file : package_name;
  if (!in || leaf.empty()) return std::nullopt;
  const TargetFolder& folder = *in;
  std::string path;
  // Room for the longest result: a path grown part by part reallocates.
  path.reserve(folder.path.size() + leaf.size() + 1);
  path += folder.path;
  std::size_t count = folder.count;
  if (!add_components(path, count, leaf, folder.floor)) return std::nullopt;
  return path;
}

// What every source of one package shares.
struct PackagePlace {
  // Where a file of the given effective type goes.
  std::optional<std::string> target(std::uint32_t file_type, std::optional<std::string_view> file) {
    if (file_type == type) return file_target(folder, file, package_name);
    // A package whose files name another type mostly names the same one
    // for each of them, so that folder is made once.
    if (file_type != other_type) {
      other_folder = target_folder(index_name, category, file_type);
      other_type = file_type;
    }
    return file_target(other_folder, file, package_name);
  }

  std::string_view index_name;
  std::string_view category;
  std::string_view package_name;
  std::uint32_t type = 0;  // the package's type number
  bool midi_category = false;
  std::optional<TargetFolder> folder;  // of the package's own type
  std::uint32_t other_type = 0;  // the type `other_folder` was made for; 0 for none yet
  std::optional<TargetFolder> other_folder;
};

// The candidates of one version by target. Nearly every version has a file
// or two, which a scan finds sooner than a hash built for them; a version
// may also list hundreds, which the hash then serves. The files are made in
// the list the release takes over; the scores and the hash's slots are kept
// for a whole index, so their storage is allocated once rather than per
// version.
class Candidates {
 public:
  static constexpr std::size_t kNone = std::size_t(-1);

  // Empties it for a version of `sources` sources. The list the release
  // takes is reserved at once, rather than grown.
  void reset(std::size_t sources) {
    files_.clear();
    files_.reserve(sources);
    scores_.clear();
    sources_ = sources;
    hashed_ = false;
  }

  // The position of the candidate of `target`, or kNone.
  std::size_t find(std::string_view target) {
    if (files_.size() <= kScanLimit && !hashed_) {
      const auto found = std::ranges::find(files_, target, &ReleaseFile::target);
      return found == files_.end() ? kNone : static_cast<std::size_t>(found - files_.begin());
    }
    if (!hashed_) build_hash();
    for (std::size_t slot = first_slot(target); slots_[slot] != 0; slot = (slot + 1) & mask_) {
      if (files_[slots_[slot] - 1].target == target) return slots_[slot] - 1;
    }
    return kNone;
  }

  void add(std::string_view url, std::string target, std::vector<std::string> sections,
           std::optional<std::string> sha256, int score) {
    files_.push_back(
        {std::string(url), std::move(target), std::move(sections), std::move(sha256)});
    scores_.push_back(score);
    if (hashed_) insert(files_.size() - 1);
  }

  ReleaseFile& file(std::size_t position) { return files_[position]; }
  int& score(std::size_t position) { return scores_[position]; }
  bool empty() const { return files_.empty(); }
  std::vector<ReleaseFile> take_files() { return std::move(files_); }

 private:
  static constexpr std::size_t kScanLimit = 16;

  // The targets of one version share their folder and differ near their
  // ends, so the hash reads only the last 16 bytes and the length: it
  // places the probe, and the comparison still reads the whole target.
  std::size_t first_slot(std::string_view target) const {
    std::array<std::uint64_t, 2> tail{};
    const std::size_t kept = std::min(target.size(), sizeof tail);
    std::memcpy(tail.data(), target.data() + target.size() - kept, kept);
    const std::uint64_t mixed =
        (tail[0] * 0x9E3779B97F4A7C15u) ^ (tail[1] * 0xC2B2AE3D27D4EB4Fu) ^ target.size();
    return static_cast<std::size_t>((mixed * 0x9E3779B97F4A7C15u) >> shift_);
  }
  void insert(std::size_t position) {
    std::size_t slot = first_slot(files_[position].target);
    while (slots_[slot] != 0) slot = (slot + 1) & mask_;
    slots_[slot] = position + 1;
  }
  // Open addressing over at least twice the version's sources, so a probe
  // always meets an empty slot; the slots are kept from version to version.
  void build_hash() {
    slots_.assign(std::bit_ceil(2 * sources_), 0);
    mask_ = slots_.size() - 1;
    shift_ = 64 - std::countr_zero(slots_.size());
    hashed_ = true;
    for (std::size_t i = 0; i < files_.size(); ++i) insert(i);
  }

  std::vector<ReleaseFile> files_;
  std::vector<int> scores_;
  std::vector<std::size_t> slots_;  // a position in `files_` + 1; 0 when empty
  std::size_t mask_ = 0;
  int shift_ = 64;  // the hash's top bits pick a slot
  std::size_t sources_ = 0;
  bool hashed_ = false;
};

// Adds the version's release when any source applies: the best source per
// target, in the order targets first appear; on equal scores the source
// listed first stays.
void add_release(std::vector<Release>& releases, const IndexVersion& version,
                 PackagePlace& place, Platform platform, Candidates& candidates) {
  candidates.reset(version.sources.size());
  for (const IndexSource& source : version.sources) {
    const auto score = platform_score(source.platform, platform);
    if (!score) continue;
    const std::uint32_t type = effective_type(source.type, place.type);
    auto target = place.target(type, source.file);
    if (!target) continue;
    if (const std::size_t same = candidates.find(*target); same != Candidates::kNone) {
      if (*score > candidates.score(same)) {
        ReleaseFile& file = candidates.file(same);
        file.url = source.url;
        file.sections = source_sections(source, type, place.midi_category);
        file.sha256 = multihash_sha256(source.hash);
        candidates.score(same) = *score;
      }
      continue;
    }
    candidates.add(source.url, std::move(*target),
                   source_sections(source, type, place.midi_category),
                   multihash_sha256(source.hash), *score);
  }
  if (candidates.empty()) return;
  releases.emplace_back(parse_version(version.name), candidates.take_files(), owned(version.time),
                        owned(version.author), owned(version.changelog),
                        has_ascii_letter(version.name));
}

std::optional<std::string> website(const IndexPackage& package) {
  for (const IndexLink& link : package.links) {
    if (link.rel == "website") return std::string(link.href);
  }
  return std::nullopt;
}

// `releases` holds the versions in the reverse of their listed order.
// Indexes list versions oldest first, so that order is mostly the answer
// already; any other is put back as listed and sorted, equal versions
// keeping the order they were listed in.
void greatest_first(std::vector<Release>& releases) {
  const auto not_newer = [](const Release& a, const Release& b) {
    return compare_versions(a.version, b.version) <= 0;
  };
  if (std::ranges::adjacent_find(releases, not_newer) == releases.end()) return;
  std::ranges::reverse(releases);
  std::ranges::stable_sort(releases, [](const Release& a, const Release& b) {
    return compare_versions(a.version, b.version) > 0;
  });
}

void fill_package_entry(CatalogEntry& entry, const ParsedIndex& index,
                        const IndexCategory& category, const IndexPackage& package,
                        std::string_view url, Platform platform, bool maker,
                        std::span<const std::string> essential, Candidates& candidates) {
  const std::uint32_t type = reapack_type_number(package.type);
  entry.id = package_id(index.name, category.name, package);
  entry.name = type == kTheme ? without_short_extension(package.name) : std::string(package.name);
  PackagePlace place{index.name,
                     category.name,
                     package.name,
                     type,
                     is_midi_editor_category(category.name),
                     target_folder(index.name, category.name, type)};
  entry.releases.reserve(package.versions.size());
  // From the last listed: an index's oldest-first list then needs no reordering.
  for (auto version = package.versions.rbegin(); version != package.versions.rend(); ++version) {
    add_release(entry.releases, *version, place, platform, candidates);
  }
  greatest_first(entry.releases);
  entry.description = owned(package.desc);
  entry.category = std::string(category.name);
  entry.homepage = website(package);
  entry.origin = ReapackIndexOrigin{std::string(url), index.name};
  entry.reapack_type = type;
  entry.essential = std::ranges::any_of(essential, [&](const std::string& name) {
    return name == entry.id || name == package.name;
  });
  entry.pellwick = maker;
  entry.kind = kTypes[type].kind;
}

}  // namespace

std::uint32_t reapack_type_number(std::string_view type) {
  for (const auto& [text, number] : kTypeNumbers) {
    if (type == text) return number;
  }
  return 0;
}

std::optional<std::string> reapack_target_path(std::string_view index_name,
                                               std::string_view category,
                                               std::string_view package_type,
                                               std::optional<std::string_view> source_type,
                                               std::optional<std::string_view> file,
                                               std::string_view package_name) {
  const std::uint32_t type = effective_type(source_type, reapack_type_number(package_type));
  return file_target(target_folder(index_name, category, type), file, package_name);
}

std::vector<CatalogEntry> category_entries(const ParsedIndex& index, std::size_t first,
                                           std::size_t last, std::string_view url,
                                           Platform platform, bool maker,
                                           std::span<const std::string> essential) {
  const auto categories = std::span(index.categories).subspan(first, last - first);
  std::size_t count = 0;
  for (const IndexCategory& category : categories) count += category.packages.size();
  std::vector<CatalogEntry> entries;
  entries.reserve(count);
  Candidates candidates;
  for (const IndexCategory& category : categories) {
    for (const IndexPackage& package : category.packages) {
      fill_package_entry(entries.emplace_back(), index, category, package, url, platform, maker,
                         essential, candidates);
    }
  }
  return entries;
}

std::vector<CatalogEntry> index_to_catalog_entries(ParsedIndex index, std::string_view url,
                                                   Platform platform, bool maker,
                                                   std::span<const std::string> essential) {
  return category_entries(index, 0, index.categories.size(), url, platform, maker, essential);
}

std::vector<PackageGroup> index_package_groups(const ParsedIndex& index) {
  std::vector<PackageGroup> groups;
  for (const IndexCategory& category : index.categories) {
    std::vector<const IndexPackage*> effects;
    for (const IndexPackage& package : category.packages) {
      if (reapack_type_number(package.type) == kEffect) effects.push_back(&package);
    }
    auto id_of = [&](const IndexPackage& package) {
      return package_id(index.name, category.name, package);
    };
    if (effects.size() == 1) {
      const IndexPackage& effect = *effects.front();
      PackageGroup group{id_of(effect),
                         category.name.find('/') != std::string::npos
                             ? std::string(last_path_part(category.name))
                             : without_short_extension(effect.name),
                         std::string(category.name),
                         {}};
      for (const IndexPackage& package : category.packages) group.members.push_back(id_of(package));
      groups.push_back(std::move(group));
      continue;
    }
    for (const IndexPackage& package : category.packages) {
      groups.push_back({id_of(package), std::string(last_path_part(category.name)),
                        std::string(category.name), {id_of(package)}});
    }
  }
  return groups;
}

}  // namespace orvn
