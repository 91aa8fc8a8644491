/*
 * Reads the version resource of a Windows PE image from its raw bytes. read_headers finds the
 * sections and the resource directory, version_resource walks type, name and language down to the
 * data, read_block parses that into a tree of blocks, and version_info_of turns the tree into the
 * result. Image and Block hold views into the caller's bytes, which must outlive them. Offsets
 * come from the file, so reads go through the bounds-checked helpers, and a header or directory
 * that does not fit ends in nullopt.
 */
#include "platform/pe_version.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "text/unicode.hpp"
#include "text/utf16.hpp"

namespace orvn {

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint32_t kResourceTypeVersion = 16;
constexpr std::uint32_t kFixedInfoSignature = 0xFEEF04BD;
constexpr std::size_t kFixedInfoSize = 52;
constexpr std::uint16_t kTextValue = 1;
// VS_VERSIONINFO > StringFileInfo > table > string is four levels; a file
// claiming more is not followed further.
constexpr int kMaxBlockDepth = 6;

std::optional<std::uint16_t> u16_at(Bytes b, std::uint64_t off) {
  // Comparing the offset first keeps the subtraction from wrapping below zero.
  if (off > b.size() || b.size() - off < 2) return std::nullopt;
  return static_cast<std::uint16_t>(b[off] | (b[off + 1] << 8));
}

std::optional<std::uint32_t> u32_at(Bytes b, std::uint64_t off) {
  if (off > b.size() || b.size() - off < 4) return std::nullopt;
  // Each byte is widened before its shift, as shifting a promoted int by 24 could reach the sign
  // bit.
  return static_cast<std::uint32_t>(b[off]) | (static_cast<std::uint32_t>(b[off + 1]) << 8) |
         (static_cast<std::uint32_t>(b[off + 2]) << 16) | (static_cast<std::uint32_t>(b[off + 3]) << 24);
}

std::optional<Bytes> slice(Bytes b, std::uint64_t off, std::uint64_t size) {
  if (off > b.size() || b.size() - off < size) return std::nullopt;
  return b.subspan(off, size);
}

// Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8.
std::uint64_t align4(std::uint64_t off) { return (off + 3) & ~std::uint64_t{3}; }

// Where a section is loaded (`va`) and where its bytes lie in the file.
struct Section {
  std::uint64_t va = 0;
  std::uint64_t raw_size = 0;
  std::uint64_t raw_offset = 0;
};

struct Image {
  Bytes bytes;
  std::vector<Section> sections;
  std::uint64_t resource_rva = 0;

  // `size` bytes at `rva`, when they lie inside one section's raw data in the file.
  std::optional<Bytes> at_rva(std::uint64_t rva, std::uint64_t size) const {
    for (const Section& s : sections) {
      // Only the part backed by file data counts. With va 0x1000, raw_size 0x200 and raw_offset
      // 0x400, rva 0x1010 maps to file offset 0x410, while 0x1200 is outside.
      if (rva < s.va || rva - s.va >= s.raw_size) continue;
      const std::uint64_t within = rva - s.va;
      // A range that starts in this section but runs past its data is refused, not continued in
      // the next one.
      if (s.raw_size - within < size) return std::nullopt;
      return slice(bytes, s.raw_offset + within, size);
    }
    return std::nullopt;
  }
};

std::optional<Image> read_headers(Bytes b) {
  if (b.size() < 64 || b[0] != 'M' || b[1] != 'Z') return std::nullopt;
  const auto pe = u32_at(b, 0x3C);
  if (!pe) return std::nullopt;
  const auto signature = u32_at(b, *pe);
  // An empty optional compares unequal too, so a header offset past the end of the file is refused
  // here.
  if (signature != 0x00004550u) return std::nullopt;  // "PE\0\0"
  const std::uint64_t coff = std::uint64_t{*pe} + 4;
  const auto section_count = u16_at(b, coff + 2);
  const auto optional_size = u16_at(b, coff + 16);
  if (!section_count || !optional_size) return std::nullopt;
  // The optional header follows the 20-byte COFF header.
  const std::uint64_t optional = coff + 20;

  // The data directories start later in a 64-bit image's optional header.
  std::uint64_t directories = 0;
  std::uint64_t directory_count_at = 0;
  const auto magic = u16_at(b, optional);
  if (magic == 0x10b) {
    directories = 96;
    directory_count_at = 92;
  } else if (magic == 0x20b) {
    directories = 112;
    directory_count_at = 108;
  } else {
    return std::nullopt;
  }
  constexpr std::uint64_t kResourceEntry = 2;
  const auto directory_count = u32_at(b, optional + directory_count_at);
  // Entries are 8 bytes and the resource one has index 2, so the optional header must hold at
  // least 96 + 24 = 120 bytes in a 32-bit image and 112 + 24 = 136 in a 64-bit one.
  if (!directory_count || *directory_count <= kResourceEntry ||
      directories + (kResourceEntry + 1) * 8 > *optional_size) {
    return std::nullopt;
  }
  const auto resource_rva = u32_at(b, optional + directories + kResourceEntry * 8);
  if (!resource_rva || *resource_rva == 0) return std::nullopt;

  Image image{b, {}, *resource_rva};
  // The section table starts where the optional header's declared size ends, whatever its magic
  // implies.
  const std::uint64_t table = optional + *optional_size;
  for (std::uint64_t i = 0; i < *section_count; ++i) {
    const auto header = slice(b, table + i * 40, 40);
    if (!header) return std::nullopt;
    // The slice is exactly 40 bytes long, so these reads cannot come back empty.
    image.sections.push_back({*u32_at(*header, 12), *u32_at(*header, 16), *u32_at(*header, 20)});
  }
  return image;
}

struct DirectoryEntry {
  bool named = false;
  std::uint32_t id = 0;
  bool subdirectory = false;
  std::uint32_t offset = 0;  // from the start of the resource section
};

std::optional<std::vector<DirectoryEntry>> resource_directory(const Image& image,
                                                             std::uint32_t offset) {
  // Offsets count from the root of the resource section, not from the directory that names them.
  const std::uint64_t at = image.resource_rva + offset;
  const auto header = image.at_rva(at, 16);
  if (!header) return std::nullopt;
  const std::uint32_t named = *u16_at(*header, 12);
  // Named entries come first in the table and numbered ones follow, so an index below `named`
  // marks a named entry.
  const std::uint64_t count = named + *u16_at(*header, 14);
  const auto table = image.at_rva(at + 16, count * 8);
  if (!table) return std::nullopt;
  std::vector<DirectoryEntry> entries;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t name = *u32_at(*table, i * 8);
    const std::uint32_t target = *u32_at(*table, i * 8 + 4);
    // The top bit of the target tells a subdirectory from a data entry: 0x80000018 is a
    // subdirectory at offset 0x18.
    entries.push_back({i < named, name, (target & 0x80000000u) != 0, target & 0x7FFFFFFFu});
  }
  return entries;
}

// The first version resource: type 16, its first name, its first language.
std::optional<Bytes> version_resource(const Image& image) {
  const auto types = resource_directory(image, 0);
  if (!types) return std::nullopt;
  auto type = std::ranges::find_if(*types, [](const DirectoryEntry& e) {
    // The entry must lead to a subdirectory, because its offset is read as one next.
    return !e.named && e.id == kResourceTypeVersion && e.subdirectory;
  });
  if (type == types->end()) return std::nullopt;
  const auto names = resource_directory(image, type->offset);
  if (!names) return std::nullopt;
  auto name = std::ranges::find_if(*names, [](const DirectoryEntry& e) { return e.subdirectory; });
  if (name == names->end()) return std::nullopt;
  const auto languages = resource_directory(image, name->offset);
  if (!languages) return std::nullopt;
  auto language = std::ranges::find_if(*languages, [](const DirectoryEntry& e) { return !e.subdirectory; });
  if (language == languages->end()) return std::nullopt;
  // The language entry leads to a 16-byte data entry that is reached by offset, but the address
  // inside it is an RVA and is used without adding the section's start.
  const auto data_entry = image.at_rva(image.resource_rva + language->offset, 16);
  if (!data_entry) return std::nullopt;
  return image.at_rva(*u32_at(*data_entry, 0), *u32_at(*data_entry, 4));
}

// One block of the version resource: a key, a value and child blocks.
struct Block {
  std::u16string key;
  Bytes value;
  std::vector<Block> children;
};

// `data` ends where the enclosing block ends, so no child can reach past its parent.
std::optional<Block> read_block(Bytes data, std::uint64_t offset, int depth) {
  const auto length = u16_at(data, offset);
  const auto value_length = u16_at(data, offset + 2);
  const auto type = u16_at(data, offset + 4);
  // The length includes the 6 header bytes, so a smaller one is malformed. The successful reads
  // before it show that `offset` lies within `data`, so the subtraction cannot wrap.
  if (!length || !value_length || !type || *length < 6 || data.size() - offset < *length) {
    return std::nullopt;
  }
  const std::uint64_t end = offset + *length;
  Block block;
  std::uint64_t pos = offset + 6;
  while (true) {
    const auto unit = u16_at(data, pos);
    // The key's terminating zero must lie inside this block, not merely inside `data`.
    if (!unit || pos + 2 > end) return std::nullopt;
    pos += 2;
    if (*unit == 0) break;
    block.key += static_cast<char16_t>(*unit);
  }
  // A text value's length counts UTF-16 units, a binary one's bytes.
  const std::uint64_t value_start = std::min(align4(pos), end);
  const std::uint64_t value_bytes = *type == kTextValue ? std::uint64_t{*value_length} * 2 : *value_length;
  // A value length that claims too much is cut at the block's end instead of failing the block.
  const std::uint64_t value_end = std::min(value_start + value_bytes, end);
  block.value = data.subspan(value_start, value_end - value_start);

  // A block at the depth limit keeps its key and value but gets no children, which bounds the
  // recursion.
  if (depth >= kMaxBlockDepth) return block;
  // Cut only at the back, so child offsets and their alignment still count from the start of the
  // resource.
  const Bytes inside = data.first(end);
  for (std::uint64_t child = align4(value_end); child + 6 <= end;) {
    auto read = read_block(inside, child, depth + 1);
    // A malformed child ends the list; the children read before it are kept.
    if (!read) break;
    // A child that was read is at least 6 bytes long, so this moves forward each time: one at 40
    // with length 30 ends at 70, and the next starts at 72.
    child = align4(child + *u16_at(inside, child));
    block.children.push_back(std::move(*read));
  }
  return block;
}

std::string text_of(Bytes value) {
  std::u16string units = utf16le_units(value);
  // Without a zero, find returns npos and the minimum keeps the full text; otherwise the text
  // stops before the first zero.
  units.resize(std::min(units.size(), units.find(u'\0')));
  return utf16_to_utf8(units);
}

const Block* child_named(const Block& block, std::u16string_view key) {
  auto found = std::ranges::find_if(block.children, [&](const Block& c) { return c.key == key; });
  return found == block.children.end() ? nullptr : &*found;
}

std::optional<std::array<std::uint16_t, 4>> fixed_product_version(Bytes value) {
  // The size check covers the fixed reads below, so they can be dereferenced.
  if (value.size() < kFixedInfoSize || u32_at(value, 0) != kFixedInfoSignature) return std::nullopt;
  const std::uint32_t high = *u32_at(value, 16);
  const std::uint32_t low = *u32_at(value, 20);
  // Each half of the two words is one part: high 0x0007000B and low 0x00020000 give 7, 11, 2, 0.
  return std::array<std::uint16_t, 4>{static_cast<std::uint16_t>(high >> 16),
                                      static_cast<std::uint16_t>(high & 0xFFFF),
                                      static_cast<std::uint16_t>(low >> 16),
                                      static_cast<std::uint16_t>(low & 0xFFFF)};
}

// The three parts are read independently, so an absent one leaves its field empty and the others
// filled.
PeVersionInfo version_info_of(const Block& root) {
  PeVersionInfo info;
  info.fixed_product_version = fixed_product_version(root.value);
  if (const Block* strings = child_named(root, u"StringFileInfo")) {
    for (const Block& table : strings->children) {
      PeStringTable out{utf16_to_utf8(table.key), {}};
      for (const Block& s : table.children) out.strings.emplace_back(utf16_to_utf8(s.key), text_of(s.value));
      info.string_tables.push_back(std::move(out));
    }
  }
  if (const Block* vars = child_named(root, u"VarFileInfo")) {
    if (const Block* translation = child_named(*vars, u"Translation")) {
      // Each translation is a pair of 16-bit numbers; fewer than four bytes left at the end are
      // ignored.
      for (std::uint64_t i = 0; i + 4 <= translation->value.size(); i += 4) {
        info.translations.emplace_back(*u16_at(translation->value, i), *u16_at(translation->value, i + 2));
      }
    }
  }
  return info;
}

}  // namespace

std::optional<std::string> PeVersionInfo::string_value(
    std::pair<std::uint16_t, std::uint16_t> translation, std::string_view key) const {
  // Tables are named by the pair as eight hex digits: 0x0409 and 0x04B0 give "040904b0".
  const std::string name = fmt::format("{:04x}{:04x}", translation.first, translation.second);
  for (const PeStringTable& table : string_tables) {
    // The table's name is lowered to match the lower-case digits, while the key must match
    // exactly. If a matching table lacks the key, the search goes on to the next.
    if (ascii_lower(table.name) != name) continue;
    for (const auto& [k, value] : table.strings) {
      if (k == key) return value;
    }
  }
  return std::nullopt;
}

std::optional<PeVersionInfo> read_pe_version(std::span<const std::uint8_t> image) {
  const auto headers = read_headers(image);
  if (!headers) return std::nullopt;
  const auto resource = version_resource(*headers);
  if (!resource) return std::nullopt;
  const auto root = read_block(*resource, 0, 0);
  // A first block with another key is not a version resource, even if it parses.
  if (!root || root->key != u"VS_VERSION_INFO") return std::nullopt;
  return version_info_of(*root);
}

}  // namespace orvn
