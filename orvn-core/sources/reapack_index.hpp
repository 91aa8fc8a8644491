// The reader of ReaPack repository indexes (`index.xml`): one pass over the
// document that keeps only what the catalog needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/error.hpp"
#include "text/xml_pull.hpp"

namespace orvn {

struct IndexSource {
  std::string url;  // the element's text, trimmed
  std::vector<std::string> main;
  std::optional<std::string> platform;
  std::optional<std::string> type;
  std::optional<std::string> file;
  std::optional<std::string> hash;
  bool operator==(const IndexSource&) const = default;
};

struct IndexVersion {
  std::string name;
  std::optional<std::string> author;
  std::optional<std::string> time;
  std::optional<std::string> changelog;
  std::vector<IndexSource> sources;
  bool operator==(const IndexVersion&) const = default;
};

struct IndexLink {
  std::string rel;
  std::string href;
  bool operator==(const IndexLink&) const = default;
};

struct IndexPackage {
  std::string name;
  std::string type;  // as written; the catalog maps it
  std::optional<std::string> desc;
  std::vector<IndexVersion> versions;
  std::vector<IndexLink> links;
  bool operator==(const IndexPackage&) const = default;
};

struct IndexCategory {
  std::string name;
  std::vector<IndexPackage> packages;
  bool operator==(const IndexCategory&) const = default;
};

struct ParsedIndex {
  std::string name;  // empty when the document gives none
  std::vector<IndexCategory> categories;
  bool operator==(const ParsedIndex&) const = default;
};

// Fails as a whole, with a Parse error of "reapack index", on anything that
// is not well-formed; unknown elements and attributes are skipped.
Result<ParsedIndex> parse_reapack_index(std::string_view text);
Result<ParsedIndex> parse_reapack_index(CheckedUtf8 text);

}  // namespace orvn
