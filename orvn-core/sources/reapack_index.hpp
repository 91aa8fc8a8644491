// The reader of ReaPack repository indexes (`index.xml`): one pass over the
// document that keeps only what the catalog needs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/error.hpp"

namespace orvn {

// The texts of a read index are views into the document, or into texts
// made from it where references had to be decoded or pieces joined; both
// are held by `ParsedIndex::texts`, so they live as long as any copy of it.
// The conversion to catalog entries then allocates only what it keeps.
struct IndexSource {
  std::string_view url;  // the element's text, trimmed
  // The `main` value, references decoded; its words are the source's sections.
  std::optional<std::string_view> main;
  std::optional<std::string_view> platform;
  std::optional<std::string_view> type;
  std::optional<std::string_view> file;
  std::optional<std::string_view> hash;
  bool operator==(const IndexSource&) const = default;
};

struct IndexVersion {
  std::string_view name;
  std::optional<std::string_view> author;
  std::optional<std::string_view> time;
  std::optional<std::string_view> changelog;
  std::vector<IndexSource> sources;
  bool operator==(const IndexVersion&) const = default;
};

struct IndexLink {
  std::string_view rel;
  std::string_view href;
  bool operator==(const IndexLink&) const = default;
};

struct IndexPackage {
  std::string_view name;
  std::string_view type;  // as written; the catalog maps it
  std::optional<std::string_view> desc;
  std::vector<IndexVersion> versions;
  std::vector<IndexLink> links;
  bool operator==(const IndexPackage&) const = default;
};

struct IndexCategory {
  std::string_view name;
  std::vector<IndexPackage> packages;
  bool operator==(const IndexCategory&) const = default;
};

// The document and the texts made from it.
struct IndexTexts;

struct ParsedIndex {
  std::string name;  // empty when the document gives none
  std::vector<IndexCategory> categories;
  // Shared and never changed, so that copies read the same texts; none for
  // an index put together from texts that outlive it.
  std::shared_ptr<const IndexTexts> texts;
  // Two indexes are equal when their texts are, wherever those are held.
  bool operator==(const ParsedIndex& other) const {
    return name == other.name && categories == other.categories;
  }
};

// A document its caller has already made valid UTF-8.
struct CheckedUtf8Document {
  std::string text;
};

// Fails as a whole, with a Parse error of "reapack index", on anything that
// is not well-formed; unknown elements and attributes are skipped. The
// document moves into the result; a view is copied once.
Result<ParsedIndex> parse_reapack_index(std::string_view text);
Result<ParsedIndex> parse_reapack_index(std::string&& text);
Result<ParsedIndex> parse_reapack_index(CheckedUtf8Document document);

}  // namespace orvn
