/*
 * Turns an XML document in memory into a sequence of events, one per call of next(). Unless a
 * failure or the end is already recorded, next() goes to read_next(), which looks at the byte
 * under pos_ and lets read_text() or read_markup() consume one piece. The stack of open element
 * names, open_, ties the pieces together: it matches end tags, supplies a tag's parent and decides
 * whether text may stand. References are checked while reading but handed out as written;
 * append_xml_decoded() decodes them later. Names and text are views into the document, so its
 * bytes must outlive the reader.
 */
#include "text/xml_pull.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "text/unicode.hpp"

namespace orvn {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Any byte of a non-ASCII character may stand in a name. Names are read a
// byte at a time, so the classes are looked up rather than worked out.
enum NameClass : std::uint8_t { kNameChar = 1, kNameStart = 2 };
constexpr std::array<std::uint8_t, 256> kNameClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // The test for non-ASCII bytes uses the int `b`, since `c` is negative for them where char is
    // signed.
    if (is_ascii_letter(c) || c == '_' || c == ':' || b >= 0x80) {
      classes[b] = kNameStart | kNameChar;
    } else if (is_digit(c) || c == '.' || c == '-') {
      classes[b] = kNameChar;
    }
  }
  return classes;
}();
// Without the cast to unsigned char, a byte from 0x80 up could become a negative index.
bool is_name_start(char c) { return kNameClasses[static_cast<unsigned char>(c)] & kNameStart; }
bool is_name_char(char c) { return kNameClasses[static_cast<unsigned char>(c)] & kNameChar; }

// Malformed does not have the shape of a reference; Unknown has the shape but yields no character.
// Text refuses only the first, attribute values refuse both, and decoding leaves both as written.
enum class RefKind { Malformed, Decoded, Unknown };

struct Reference {
  RefKind kind = RefKind::Malformed;
  std::size_t length = 0;  // from '&' to ';' inclusive
  char32_t value = 0;
};

bool is_valid_char(char32_t c) { return c != 0 && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// `text` begins with "&#". For "&#x41;" the digits start at index 3, the value goes 4, then 4 * 16
// + 1 = 65, and the ';' at index 5 makes the length 6. Only a small 'x' marks hexadecimal:
// "&#X41;" is read as decimal, finds no digit and is malformed.
Reference scan_char_reference(std::string_view text) {
  const bool hex = text.size() > 2 && text[2] == 'x';
  std::size_t i = hex ? 3 : 2;
  const std::size_t digits_start = i;
  char32_t value = 0;
  bool too_big = false;
  for (; i < text.size() && (hex ? is_hex_digit(text[i]) : is_digit(text[i])); ++i) {
    const char c = text[i];
    // Setting bit 0x20 turns a capital into its small letter, so 'A' and 'a' both give 10.
    const char32_t digit = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * (hex ? 16 : 10) + digit;
    // Holding the value just past the last code point keeps a long run of digits from overflowing
    // and wrapping round to a valid character; the loop still runs on to find the ';'.
    if (value > 0x10FFFF) {
      too_big = true;
      value = 0x110000;
    }
  }
  if (i == digits_start || i >= text.size() || text[i] != ';') return {};
  // A number that is no character, such as "&#0;" or "&#xD800;", is Unknown rather than Malformed,
  // and keeps its length so that an error can quote it.
  const bool valid = !too_big && is_valid_char(value);
  return {valid ? RefKind::Decoded : RefKind::Unknown, i + 1, value};
}

// `text` begins with '&'.
Reference scan_reference(std::string_view text) {
  if (text.size() > 1 && text[1] == '#') return scan_char_reference(text);
  std::size_t i = 1;
  if (i >= text.size() || !is_name_start(text[i])) return {};
  while (i < text.size() && is_name_char(text[i])) ++i;
  // The index now stands on the ';': for "&lt;" it is 3, so the name is the 2 characters from
  // index 1 and the length is 4.
  if (i >= text.size() || text[i] != ';') return {};
  static constexpr std::pair<std::string_view, char32_t> kPredefined[] = {
      {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
  const std::string_view name = text.substr(1, i - 1);
  for (const auto& [entity, value] : kPredefined) {
    if (name == entity) return {RefKind::Decoded, i + 1, value};
  }
  return {RefKind::Unknown, i + 1, 0};
}

// Tags carry a few attributes, which a comparison of each pair clears
// sooner than sorting their names; many attributes, or a repeated one, go
// to the sort, which also names the repeat.
bool may_repeat(std::span<const XmlAttribute> attributes) {
  constexpr std::size_t kPairLimit = 8;
  // True here only means that the sort must decide. Up to the limit, the pairs cost at most 8 * 7
  // / 2 = 28 comparisons.
  if (attributes.size() > kPairLimit) return true;
  for (std::size_t i = 1; i < attributes.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (attributes[i].name == attributes[j].name) return true;
    }
  }
  return false;
}

}  // namespace

// Decoded characters go straight to `out` and are not scanned again, so "&amp;lt;" becomes "&lt;"
// and not "<".
void append_xml_decoded(std::string& out, std::string_view raw) {
  std::size_t start = 0;
  for (std::size_t amp = raw.find('&'); amp != std::string_view::npos;
       amp = raw.find('&', start)) {
    out.append(raw.substr(start, amp - start));
    const Reference ref = scan_reference(raw.substr(amp));
    if (ref.kind == RefKind::Decoded) {
      append_utf8(out, ref.value);
      start = amp + ref.length;
    } else {
      // Only the '&' is passed over, so a reference right behind it is still found: "&a&lt;"
      // becomes "&a<".
      out += '&';
      start = amp + 1;
    }
  }
  out.append(raw.substr(start));
}

std::string xml_decoded(std::string_view raw) {
  std::string out;
  append_xml_decoded(out, raw);
  return out;
}

XmlPullReader::XmlPullReader(std::string_view document) : doc_(document) {
  if (doc_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

XmlPullReader::XmlPullReader(CheckedUtf8 document) : XmlPullReader(document.text) {
  checked_utf8_ = true;
}

std::unexpected<std::string> XmlPullReader::error_at(std::size_t offset,
                                                    std::string_view what) const {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset && i < doc_.size(); ++i) {
    if (doc_[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(doc_[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return std::unexpected(fmt::format("{} at line {}, column {}", what, line, column));
}

std::expected<XmlEvent, std::string> XmlPullReader::next() {
  // error_ doubles as the failed flag; this works because a message from error_at() always holds
  // at least the position.
  if (!error_.empty()) return std::unexpected(error_);
  if (ended_) return XmlEvent{};
  // The whole document is checked once, before the first event. The name table accepts any byte
  // from 0x80 up, so ill-formed sequences have to be caught here.
  if (!checked_utf8_) {
    checked_utf8_ = true;
    if (const std::size_t bad = find_invalid_utf8(doc_); bad != std::string_view::npos) {
      error_ = error_at(bad, "invalid UTF-8").error();
      return std::unexpected(error_);
    }
  }
  auto event = read_next();
  if (!event) error_ = event.error();
  else if (event->kind == XmlEventKind::End) ended_ = true;
  return event;
}

std::expected<XmlEvent, std::string> XmlPullReader::read_next() {
  while (pos_ < doc_.size()) {
    if (doc_[pos_] != '<') {
      auto text = read_text();
      // Inside the root a text run holds at least the byte that led here, so an empty text can
      // only be the signal for white space outside it.
      if (!text || !text->text.empty()) return text;
      continue;  // white space outside the root element
    }
    auto markup = read_markup();
    if (!markup || markup->kind != XmlEventKind::End) return markup;
    // End here only means: skipped markup (a comment, an instruction, a declaration).
  }
  return finish();
}

std::expected<XmlEvent, std::string> XmlPullReader::finish() {
  // Input may run out only after every element is closed and a root was seen; the innermost open
  // element is the one named.
  if (!open_.empty()) {
    return error_at(doc_.size(),
                    fmt::format("unexpected end of document: element <{}> is not closed",
                                open_.back()));
  }
  if (!root_seen_) return error_at(doc_.size(), "no root element");
  return XmlEvent{};
}

std::expected<XmlEvent, std::string> XmlPullReader::read_text() {
  const std::size_t start = pos_;
  const std::size_t lt = doc_.find('<', pos_);
  pos_ = lt == std::string_view::npos ? doc_.size() : lt;
  const std::string_view text = doc_.substr(start, pos_ - start);
  if (open_.empty()) {
    // Outside the root element only white space may stand; it is not reported.
    const auto* stray = std::ranges::find_if_not(text, is_space);
    if (stray != text.end()) {
      return error_at(start + static_cast<std::size_t>(stray - text.begin()),
                      "text outside the root element");
    }
    return XmlEvent{XmlEventKind::Text};
  }
  const std::size_t first_amp = text.find('&');
  // An unknown entity passes here, unlike in an attribute value, because the caller gets the text
  // as written and decoding leaves such a reference alone.
  for (std::size_t amp = first_amp; amp != std::string_view::npos;
       amp = text.find('&', amp + 1)) {
    if (scan_reference(text.substr(amp)).kind == RefKind::Malformed) {
      return error_at(start + amp, "malformed reference");
    }
  }
  return XmlEvent{XmlEventKind::Text, {}, {}, {}, text, first_amp != std::string_view::npos};
}

// The longer openers must be tested before the bare "<!", which refuses whatever they did not
// take. Skipped markup answers with a default event, whose kind is End; read_next() takes that as
// a sign to go on, so it does not reach the caller.
std::expected<XmlEvent, std::string> XmlPullReader::read_markup() {
  const std::string_view rest = doc_.substr(pos_);
  if (rest.starts_with("</")) return read_end_tag();
  if (rest.starts_with("<?")) {
    if (auto skipped = skip_past("<?", "?>", "processing instruction"); !skipped) {
      return std::unexpected(skipped.error());
    }
    return XmlEvent{};
  }
  if (rest.starts_with("<!--")) {
    if (auto skipped = skip_past("<!--", "-->", "comment"); !skipped) {
      return std::unexpected(skipped.error());
    }
    return XmlEvent{};
  }
  if (rest.starts_with("<![CDATA[")) return read_cdata();
  if (rest.starts_with("<!DOCTYPE")) {
    // root_seen_ is set by the root's start tag, so this refuses a declaration inside the root as
    // well as after it.
    if (root_seen_) return error_at(pos_, "document type declaration after the root element");
    if (auto skipped = skip_doctype(); !skipped) return std::unexpected(skipped.error());
    return XmlEvent{};
  }
  if (rest.starts_with("<!")) return error_at(pos_, "malformed markup");
  return read_start_tag();
}

std::expected<void, std::string> XmlPullReader::skip_past(std::string_view opener,
                                                          std::string_view terminator,
                                                          const char* what) {
  // The search starts behind the opener, so the dashes of "<!-->" cannot also serve as its
  // terminator. On failure pos_ stays at the opener, where the error points.
  const std::size_t end = doc_.find(terminator, pos_ + opener.size());
  if (end == std::string_view::npos) return error_at(pos_, fmt::format("unterminated {}", what));
  pos_ = end + terminator.size();
  return {};
}

// The declaration and its internal subset are passed over as they stand:
// quoted literals, comments and instructions may hold any of "[]<>".
std::expected<void, std::string> XmlPullReader::skip_doctype() {
  const std::size_t start = pos_;
  // A '>' ends the declaration only outside the brackets. In "<!DOCTYPE a [<!ELEMENT b ANY>]>" the
  // first '>' is stepped over, the ']' leaves the subset and the last '>' returns.
  bool in_subset = false;
  pos_ += 9;  // "<!DOCTYPE"
  while (pos_ < doc_.size()) {
    const char c = doc_[pos_];
    const std::string_view rest = doc_.substr(pos_);
    if (c == '"' || c == '\'') {
      const std::size_t close = doc_.find(c, pos_ + 1);
      if (close == std::string_view::npos) break;
      pos_ = close + 1;
    } else if (in_subset && rest.starts_with("<!--")) {
      // Comments are skipped whole, so an apostrophe in one does not open a literal. The inner
      // error is dropped for the one below, which points at the declaration's start.
      if (!skip_past("<!--", "-->", "comment")) break;
    } else if (in_subset && rest.starts_with("<?")) {
      if (!skip_past("<?", "?>", "processing instruction")) break;
    } else if (c == '[' && !in_subset) {
      in_subset = true;
      ++pos_;
    } else if (c == ']' && in_subset) {
      in_subset = false;
      ++pos_;
    } else if (c == '>' && !in_subset) {
      ++pos_;
      return {};
    } else {
      ++pos_;
    }
  }
  return error_at(start, "unterminated document type declaration");
}

std::expected<XmlEvent, std::string> XmlPullReader::read_cdata() {
  if (open_.empty()) return error_at(pos_, "CDATA section outside the root element");
  const std::size_t start = pos_ + 9;  // "<![CDATA["
  const std::size_t end = doc_.find("]]>", start);
  if (end == std::string_view::npos) return error_at(pos_, "unterminated CDATA section");
  pos_ = end + 3;
  // has_references stays false even when the content holds an '&', since in CDATA that is a plain
  // character.
  return XmlEvent{XmlEventKind::CData, {}, {}, {}, doc_.substr(start, end - start)};
}

// Where the name that starts at `start` ends; `start` when none starts there.
// Scanned with a local position: the document's bytes may alias the member,
// which would then be stored at every byte.
std::size_t XmlPullReader::name_end(std::size_t start) const {
  if (start >= doc_.size() || !is_name_start(doc_[start])) return start;
  std::size_t end = start + 1;
  while (end < doc_.size() && is_name_char(doc_[end])) ++end;
  return end;
}

// Moves pos_ past the name only on success.
std::expected<std::string_view, std::string> XmlPullReader::read_name() {
  const std::size_t start = pos_;
  const std::size_t end = name_end(start);
  if (end == start) return error_at(start, "malformed name");
  pos_ = end;
  return doc_.substr(start, end - start);
}

std::expected<XmlEvent, std::string> XmlPullReader::read_start_tag() {
  const std::size_t tag_start = pos_;
  ++pos_;  // '<'
  auto name = read_name();
  if (!name) return std::unexpected(name.error());
  if (open_.empty() && root_seen_) {
    return error_at(tag_start, fmt::format("second root element <{}>", *name));
  }
  if (auto attributes = read_attributes(); !attributes) {
    return std::unexpected(attributes.error());
  }
  // The parent is read before this element is pushed, or the element would be its own parent. The
  // attributes are a span over attributes_, which the next start tag clears.
  XmlEvent event{XmlEventKind::StartTag, *name, open_.empty() ? std::string_view{} : open_.back(),
                 attributes_};
  root_seen_ = true;
  // read_attributes() succeeds only at '>' or "/>", so this access and the step of 2 stay within
  // the document. A self-closing tag is not pushed, as no end tag will come to pop it.
  if (doc_[pos_] == '/') {
    event.kind = XmlEventKind::EmptyTag;
    pos_ += 2;  // "/>"
  } else {
    ++pos_;  // '>'
    open_.push_back(*name);
  }
  return event;
}

// Leaves pos_ at the tag's closing "/>" or ">".
std::expected<void, std::string> XmlPullReader::read_attributes() {
  attributes_.clear();
  for (;;) {
    const std::size_t before_space = pos_;
    while (pos_ < doc_.size() && is_space(doc_[pos_])) ++pos_;
    if (pos_ >= doc_.size()) return error_at(pos_, "unterminated tag");
    if (doc_[pos_] == '>' || doc_.substr(pos_).starts_with("/>")) break;
    // Without white space before it, another attribute may not begin: in a="1"b="2" the position
    // has not moved when 'b' is met, so the tag is refused.
    if (pos_ == before_space) return error_at(pos_, "malformed tag");
    const std::size_t attr_start = pos_;
    pos_ = name_end(attr_start);
    if (pos_ == attr_start) return error_at(attr_start, "malformed attribute");
    const std::string_view name = doc_.substr(attr_start, pos_ - attr_start);
    while (pos_ < doc_.size() && is_space(doc_[pos_])) ++pos_;
    if (pos_ >= doc_.size() || doc_[pos_] != '=') return error_at(attr_start, "malformed attribute");
    ++pos_;
    while (pos_ < doc_.size() && is_space(doc_[pos_])) ++pos_;
    if (pos_ >= doc_.size() || (doc_[pos_] != '"' && doc_[pos_] != '\'')) {
      return error_at(attr_start, "malformed attribute");
    }
    const char quote = doc_[pos_];
    const std::size_t value_start = pos_ + 1;
    const std::size_t close = doc_.find(quote, value_start);
    if (close == std::string_view::npos) return error_at(attr_start, "unterminated attribute value");
    const std::string_view raw = doc_.substr(value_start, close - value_start);
    // This also catches many a forgotten closing quote, where the value would run on into the
    // following tags.
    if (const std::size_t lt = raw.find('<'); lt != std::string_view::npos) {
      return error_at(value_start + lt, "'<' in attribute value");
    }
    const std::size_t first_amp = raw.find('&');
    for (std::size_t amp = first_amp; amp != std::string_view::npos;
         amp = raw.find('&', amp + 1)) {
      const Reference ref = scan_reference(raw.substr(amp));
      if (ref.kind == RefKind::Malformed) {
        return error_at(value_start + amp, "malformed reference in attribute value");
      }
      // Refusing unknown entities here is what lets XmlEvent promise that each reference in a
      // value decodes.
      if (ref.kind == RefKind::Unknown) {
        return error_at(value_start + amp,
                        fmt::format("unknown entity {} in attribute value",
                                    raw.substr(amp, ref.length)));
      }
    }
    attributes_.push_back({name, raw, first_amp != std::string_view::npos});
    pos_ = close + 1;
  }
  if (attributes_.size() > 1 && may_repeat(attributes_)) {
    // The names are sorted in a copy because attributes_ must keep document order for the event.
    names_.clear();
    for (const auto& attribute : attributes_) names_.push_back(attribute.name);
    std::ranges::sort(names_);
    if (const auto repeated = std::ranges::adjacent_find(names_); repeated != names_.end()) {
      // The names are views into doc_, so the pointer difference is the offset. The sort does not
      // keep equal names in order, so the place reported may be any of the repeats.
      return error_at(static_cast<std::size_t>(repeated->data() - doc_.data()),
                      fmt::format("repeated attribute \"{}\"", *repeated));
    }
  }
  return {};
}

std::expected<XmlEvent, std::string> XmlPullReader::read_end_tag() {
  const std::size_t tag_start = pos_;
  pos_ += 2;  // "</"
  // Nearly every end tag is written "</name>" for the open element, which is
  // then matched where it stands; anything else is read the long way, which
  // also finds what is wrong with it.
  if (!open_.empty()) {
    const std::string_view open = open_.back();
    const std::string_view rest = doc_.substr(pos_);
    // The size test comes first so that the index is in range. The '>' must follow the name
    // directly, so "</ab>" does not pass for an open "a".
    if (rest.size() > open.size() && rest[open.size()] == '>' && rest.starts_with(open)) {
      pos_ += open.size() + 1;
      open_.pop_back();
      return XmlEvent{XmlEventKind::EndTag, open};
    }
  }
  auto name = read_name();
  if (!name) return std::unexpected(name.error());
  while (pos_ < doc_.size() && is_space(doc_[pos_])) ++pos_;
  // White space may stand between the name and '>', as in "</a >", but not before the name.
  if (pos_ >= doc_.size() || doc_[pos_] != '>') return error_at(pos_, "malformed end tag");
  ++pos_;
  if (open_.empty()) {
    return error_at(tag_start, fmt::format("end tag </{}> without a start tag", *name));
  }
  if (open_.back() != *name) {
    return error_at(tag_start, fmt::format("end tag </{}> does not match the start tag <{}>",
                                           *name, open_.back()));
  }
  open_.pop_back();
  return XmlEvent{XmlEventKind::EndTag, *name};
}

}  // namespace orvn
