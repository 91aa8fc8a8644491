#include "sources/reapack_index.hpp"

#include <algorithm>
#include <deque>
#include <iterator>

#include "text/unicode.hpp"
#include "text/xml_pull.hpp"

namespace orvn {

struct IndexTexts {
  std::string document;
  // Decoded and joined texts. A deque never moves what it holds, so views
  // into them stay valid while more are added.
  std::deque<std::string> made;
};

namespace {

const XmlAttribute* find_attribute(const XmlEvent& tag, std::string_view name) {
  for (const auto& attribute : tag.attributes) {
    if (attribute.name == name) return &attribute;
  }
  return nullptr;
}

// The reader's state between events. Current category, package and version
// are positions in the result, since appending may move the records; the
// three inside flags are kept apart from them because an element may close
// while its position stays current.
class IndexBuilder {
 public:
  explicit IndexBuilder(IndexTexts& texts) : texts_(texts) {}
  void start_tag(const XmlEvent& tag);
  void empty_tag(const XmlEvent& tag);
  void end_tag(std::string_view name);
  void text(const XmlEvent& text) { collect(text.text, text.has_references); }
  void cdata(std::string_view content) { collect(content, false); }
  ParsedIndex take() {
    finish_version();
    return std::move(index_);
  }

 private:
  enum class Collecting { None, Source, Changelog, Link };

  IndexPackage& package() { return index_.categories[package_cat_].packages[package_]; }
  IndexVersion& version() {
    return index_.categories[version_cat_].packages[version_pkg_].versions[version_];
  }
  std::string_view keep(std::string text) { return texts_.made.emplace_back(std::move(text)); }
  // The reader has already looked for references, so a plain value is
  // read where it stands without a second search.
  std::string_view value_of(const XmlAttribute& attribute) {
    return attribute.has_references ? keep(xml_decoded(attribute.raw)) : attribute.raw;
  }
  std::string_view attribute_or_empty(const XmlEvent& tag, std::string_view name) {
    const XmlAttribute* attribute = find_attribute(tag, name);
    return attribute ? value_of(*attribute) : std::string_view();
  }
  // An empty value counts as no value.
  std::optional<std::string_view> optional_value(const XmlAttribute& attribute) {
    if (attribute.raw.empty()) return std::nullopt;
    return value_of(attribute);
  }
  std::optional<std::string_view> optional_attribute(const XmlEvent& tag, std::string_view name) {
    const XmlAttribute* attribute = find_attribute(tag, name);
    return attribute ? optional_value(*attribute) : std::nullopt;
  }
  IndexSource source_from(const XmlEvent& tag);
  void start_collecting(Collecting what) {
    piece_ = {};
    buffered_ = false;
    collecting_ = what;
  }
  // Content nearly always comes as one piece without references, which is
  // then read where it stands in the document instead of being copied into
  // the buffer first.
  void collect(std::string_view text, bool has_references) {
    if (collecting_ == Collecting::None) return;
    if (!buffered_ && piece_.empty() && !has_references) {
      piece_ = text;
      return;
    }
    if (!buffered_) {
      buffer_.assign(piece_);
      buffered_ = true;
    }
    if (has_references) append_xml_decoded(buffer_, text);
    else buffer_.append(text);
  }
  std::string_view collected() {
    if (!buffered_) return trim_unicode_white_space(piece_);
    return keep(std::string(trim_unicode_white_space(buffer_)));
  }
  void stop_collecting(Collecting what) {
    if (collecting_ == what) collecting_ = Collecting::None;
  }
  // A version's sources gather in `sources_` and move into it at once, so
  // its list is allocated at its final size rather than grown.
  void finish_version() {
    if (sources_.empty()) return;
    auto& sources = version().sources;
    sources.reserve(sources.size() + sources_.size());
    std::ranges::copy(sources_, std::back_inserter(sources));
    sources_.clear();
  }

  IndexTexts& texts_;
  ParsedIndex index_;
  std::size_t category_ = 0;
  std::size_t package_cat_ = 0, package_ = 0;
  std::size_t version_cat_ = 0, version_pkg_ = 0, version_ = 0;
  bool in_category_ = false, in_package_ = false, in_version_ = false;
  std::vector<IndexSource> sources_;  // of the current version
  std::optional<IndexSource> pending_source_;
  std::optional<std::string_view> pending_rel_;
  Collecting collecting_ = Collecting::None;
  std::string_view piece_;  // the content while it is one piece of the document
  std::string buffer_;      // the content once it is not
  bool buffered_ = false;
};

// Sources are the most numerous elements: their attributes are read in one
// pass (the reader has refused any repeated one).
IndexSource IndexBuilder::source_from(const XmlEvent& tag) {
  IndexSource source;
  for (const XmlAttribute& attribute : tag.attributes) {
    if (attribute.name == "main") source.main = value_of(attribute);
    else if (attribute.name == "platform") source.platform = optional_value(attribute);
    else if (attribute.name == "type") source.type = optional_value(attribute);
    else if (attribute.name == "file") source.file = optional_value(attribute);
    else if (attribute.name == "hash") source.hash = optional_value(attribute);
  }
  return source;
}

void IndexBuilder::start_tag(const XmlEvent& tag) {
  const std::string_view name = tag.name;
  const std::string_view parent = tag.parent;
  if (name == "index") {
    if (const XmlAttribute* attribute = find_attribute(tag, "name")) {
      index_.name = value_of(*attribute);
    }
  } else if (name == "category" && parent == "index") {
    index_.categories.push_back({attribute_or_empty(tag, "name"), {}});
    category_ = index_.categories.size() - 1;
    in_category_ = true;
  } else if (name == "reapack" && parent == "category" && in_category_) {
    auto& packages = index_.categories[category_].packages;
    packages.push_back({attribute_or_empty(tag, "name"), attribute_or_empty(tag, "type"),
                        optional_attribute(tag, "desc"), {}, {}});
    package_cat_ = category_;
    package_ = packages.size() - 1;
    in_package_ = true;
  } else if (name == "version" && parent == "reapack" && in_package_) {
    finish_version();
    auto& versions = package().versions;
    versions.push_back({attribute_or_empty(tag, "name"), optional_attribute(tag, "author"),
                        optional_attribute(tag, "time"), std::nullopt, {}});
    version_cat_ = package_cat_;
    version_pkg_ = package_;
    version_ = versions.size() - 1;
    in_version_ = true;
  } else if (name == "source" && parent == "version") {
    pending_source_ = source_from(tag);
    start_collecting(Collecting::Source);
  } else if (name == "changelog" && parent == "version") {
    start_collecting(Collecting::Changelog);
  } else if (name == "link" && parent == "metadata" && in_package_) {
    const std::string_view rel = attribute_or_empty(tag, "rel");
    if (auto href = optional_attribute(tag, "href")) {
      package().links.push_back({rel, *href});
    } else {
      pending_rel_ = rel;
      start_collecting(Collecting::Link);
    }
  }
}

// Only a source and a link mean something without content; every other
// self-closing element, `index` and `category` included, is passed over.
void IndexBuilder::empty_tag(const XmlEvent& tag) {
  if (tag.name == "source" && tag.parent == "version" && in_version_) {
    sources_.push_back(source_from(tag));
  } else if (tag.name == "link" && tag.parent == "metadata" && !tag.attributes.empty() &&
             in_package_) {
    if (auto href = optional_attribute(tag, "href")) {
      package().links.push_back({attribute_or_empty(tag, "rel"), *href});
    }
  }
}

void IndexBuilder::end_tag(std::string_view name) {
  if (name == "source") {
    if (pending_source_ && in_version_) {
      pending_source_->url = collected();
      sources_.push_back(*pending_source_);
    }
    pending_source_.reset();
    stop_collecting(Collecting::Source);
  } else if (name == "changelog") {
    if (in_version_) version().changelog = collected();
    stop_collecting(Collecting::Changelog);
  } else if (name == "link") {
    if (pending_rel_ && in_package_) package().links.push_back({*pending_rel_, collected()});
    pending_rel_.reset();
    stop_collecting(Collecting::Link);
  } else if (name == "version") {
    finish_version();
    in_version_ = false;
  } else if (name == "reapack") {
    in_package_ = false;
  } else if (name == "category") {
    in_category_ = false;
  }
}

Result<ParsedIndex> read_index(XmlPullReader& reader, IndexTexts& texts) {
  IndexBuilder builder(texts);
  for (;;) {
    auto event = reader.next();
    if (!event) return fail(CoreError::parse("reapack index", std::move(event.error())));
    switch (event->kind) {
      case XmlEventKind::StartTag: builder.start_tag(*event); break;
      case XmlEventKind::EmptyTag: builder.empty_tag(*event); break;
      case XmlEventKind::EndTag: builder.end_tag(event->name); break;
      case XmlEventKind::Text: builder.text(*event); break;
      case XmlEventKind::CData: builder.cdata(event->text); break;
      case XmlEventKind::End: return builder.take();
    }
  }
}

// The texts are placed where they stay before the read, since every view
// of the result points into them.
Result<ParsedIndex> read_document(std::string text, bool checked_utf8) {
  auto texts = std::make_shared<IndexTexts>(IndexTexts{std::move(text), {}});
  const std::string_view document = texts->document;
  XmlPullReader reader =
      checked_utf8 ? XmlPullReader(CheckedUtf8{document}) : XmlPullReader(document);
  auto index = read_index(reader, *texts);
  if (index) index->texts = std::move(texts);
  return index;
}

}  // namespace

Result<ParsedIndex> parse_reapack_index(std::string_view text) {
  return read_document(std::string(text), false);
}

Result<ParsedIndex> parse_reapack_index(std::string&& text) {
  return read_document(std::move(text), false);
}

Result<ParsedIndex> parse_reapack_index(CheckedUtf8Document document) {
  return read_document(std::move(document.text), true);
}

}  // namespace orvn
