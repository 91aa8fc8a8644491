// A pull reader for XML documents held in memory, made for outside input
// such as repository indexes: it reports tags, text and CDATA in document
// order and tells a self-closing tag from a start tag. It refuses what is
// not well-formed (mismatched or unclosed tags, a second root element,
// repeated attributes, malformed references), keeps a reference to an
// unknown entity in text as written, skips a document type declaration
// without reading it (no entity of the document is ever expanded), and
// takes the bytes as UTF-8 whatever the declaration says.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvn {

struct XmlAttribute {
  std::string_view name;
  // As written between the quotes; `decode_xml_references` gives the value.
  std::string_view raw;
  // Whether `raw` holds a reference: without one it is already the value.
  bool has_references = false;
};

enum class XmlEventKind { StartTag, EmptyTag, EndTag, Text, CData, End };

// Views into the document and the reader, valid until the next call of next().
struct XmlEvent {
  XmlEventKind kind = XmlEventKind::End;
  // Tags: the element name, exactly as written.
  std::string_view name;
  // Start and self-closing tags: the enclosing open element; empty at the root.
  std::string_view parent;
  // Start and self-closing tags; every value holds only references that
  // decode (the predefined entities and character references).
  std::span<const XmlAttribute> attributes;
  // Text: as written, references well-formed but not decoded. CData: the
  // section's content.
  std::string_view text;
  // Text: whether `text` holds a reference; without one it is already the text.
  bool has_references = false;
};

// A document its caller has already found to be well-formed UTF-8, or made
// so, which the reader then does not check a second time.
struct CheckedUtf8 {
  std::string_view text;
};

class XmlPullReader {
 public:
  explicit XmlPullReader(std::string_view document);
  explicit XmlPullReader(CheckedUtf8 document);

  // The next event, or why the document is not acceptable; the error names
  // the line and column (counted in characters from 1). After End or an
  // error, every call answers the same again.
  std::expected<XmlEvent, std::string> next();

 private:
  std::expected<XmlEvent, std::string> read_next();
  std::expected<XmlEvent, std::string> read_markup();
  std::expected<XmlEvent, std::string> read_text();
  std::expected<XmlEvent, std::string> read_start_tag();
  std::expected<XmlEvent, std::string> read_end_tag();
  std::expected<XmlEvent, std::string> read_cdata();
  std::expected<void, std::string> read_attributes();
  std::expected<void, std::string> skip_past(std::string_view opener, std::string_view terminator,
                                            const char* what);
  std::expected<void, std::string> skip_doctype();
  std::expected<std::string_view, std::string> read_name();
  std::size_t name_end(std::size_t start) const;
  std::expected<XmlEvent, std::string> finish();
  std::unexpected<std::string> error_at(std::size_t offset, std::string_view what) const;

  std::string_view doc_;
  std::size_t pos_ = 0;
  bool root_seen_ = false;
  std::vector<std::string_view> open_;
  std::vector<XmlAttribute> attributes_;
  std::vector<std::string_view> names_;  // reused for the repeated-attribute test
  std::string error_;
  bool ended_ = false;
  bool checked_utf8_ = false;
};

// Appends `raw` with the five predefined entities (lt, gt, amp, apos, quot)
// and decimal and hexadecimal character references decoded; any other
// reference is appended as written.
void append_xml_decoded(std::string& out, std::string_view raw);
std::string xml_decoded(std::string_view raw);

}  // namespace orvn
