// The XML reading rules that outside indexes rely on, checked on the pull
// reader directly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "text/xml_pull.hpp"

namespace orvn {
namespace {

// The events of a document as short texts, or the error.
std::vector<std::string> events_of(XmlPullReader reader) {
  std::vector<std::string> out;
  for (;;) {
    auto event = reader.next();
    // An error discards the events gathered so far, leaving a one-entry list that error_of can
    // recognise.
    if (!event) return {fmt::format("error: {}", event.error())};
    switch (event->kind) {
      case XmlEventKind::StartTag:
      case XmlEventKind::EmptyTag: {
        // The root has an empty parent, which is why its entry ends in a blank, as in "<a in ".
        std::string tag = fmt::format("{}{} in {}", event->kind == XmlEventKind::StartTag ? "<" : "</>",
                                      event->name, event->parent);
        // Attribute values arrive as written in the document, so they are decoded here: "1&amp;2"
        // is shown as "1&2".
        for (const auto& a : event->attributes) tag += fmt::format(" {}={}", a.name, xml_decoded(a.raw));
        out.push_back(tag);
        break;
      }
      case XmlEventKind::EndTag: out.push_back(fmt::format("/{}", event->name)); break;
      case XmlEventKind::Text: out.push_back(fmt::format("text {}", xml_decoded(event->text))); break;
      // Not decoded, because "&" and "<" are plain characters inside a CDATA section.
      case XmlEventKind::CData: out.push_back(fmt::format("cdata {}", event->text)); break;
      case XmlEventKind::End: return out;
    }
  }
}

std::vector<std::string> events(std::string_view doc) { return events_of(XmlPullReader(doc)); }

// Cuts the seven characters of "error: " off the message. A document that reads through gives an
// empty string, so a row that wrongly parses fails against its expected message.
std::string error_of(std::string_view doc) {
  auto all = events(doc);
  return all.size() == 1 && all[0].starts_with("error: ") ? all[0].substr(7) : "";
}

TEST(XmlPull, ReportsTagsTextAndCdataInOrder) {
  // The XML declaration and the comment produce no event, and the text and the CDATA section stay
  // two events although they touch.
  EXPECT_EQ(events("<?xml version='1.0'?><!-- c --><a x='1'><b/>t<![CDATA[<&>]]><c></c></a>"),
            (std::vector<std::string>{"<a in  x=1", "</>b in a", "text t", "cdata <&>", "<c in a",
                                      "/c", "/a"}));
}

TEST(XmlPull, TellsSelfClosingFromEmptyElement) {
  // A self-closing tag is one event with no end tag after it, while "<b></b>" gives two.
  EXPECT_EQ(events("<a><b></b><b/></a>"),
            (std::vector<std::string>{"<a in ", "<b in a", "/b", "</>b in a", "/a"}));
  // White space is accepted between the name and ">" of an end tag.
  EXPECT_EQ(events("<a><b></b \n\t></a >"),
            (std::vector<std::string>{"<a in ", "<b in a", "/b", "/a"}));
}

TEST(XmlPull, KeepsUnknownEntityInTextButRefusesItInAttribute) {
  // A reference that cannot be resolved stays as written: an unknown name, character 0, or
  // x110000, which lies just past the last Unicode code point. The known ones turn into "&AB".
  EXPECT_EQ(events("<a>x &foo; &#0; &#x110000; &amp;&#65;&#x42;</a>"),
            (std::vector<std::string>{"<a in ", "text x &foo; &#0; &#x110000; &AB", "/a"}));
  EXPECT_EQ(error_of("<a\n b='&foo;'/>"), "unknown entity &foo; in attribute value at line 2, column 5");
  EXPECT_EQ(error_of("<a b='&#0;'/>"), "unknown entity &#0; in attribute value at line 1, column 7");
  EXPECT_EQ(events("<a b='&lt;&gt;&amp;&apos;&quot;&#233;'/>"),
            (std::vector<std::string>{"</>a in  b=<>&'\"\xC3\xA9"}));
}

TEST(XmlPull, RefusesMalformedDocuments) {
  struct Case {
    const char* doc;
    const char* error;
  };
  // A position mostly names the start of the offending construct, so an open comment is reported
  // at its "<!--". For a repeated attribute it is the first of the pair: in "<a c='' b='' a=''
  // b=''/>" that is column 9, not 19. A document that ends too early is reported one past its last
  // character. Columns count characters, not bytes: in the last row the two-byte letter fills
  // column 4 and the bad byte is at column 5.
  const Case cases[] = {
      {"<a b='1' b='2'/>", "repeated attribute \"b\" at line 1, column 4"},
      {"<a c='' b='' a='' b=''/>", "repeated attribute \"b\" at line 1, column 9"},
      {"<a a='' b='' c='' d='' e='' f='' g='' h='' i='' c=''/>",
       "repeated attribute \"c\" at line 1, column 14"},
      {"<a/><b/>", "second root element <b> at line 1, column 5"},
      {"<a>\n</b>", "end tag </b> does not match the start tag <a> at line 2, column 1"},
      {"<a>", "unexpected end of document: element <a> is not closed at line 1, column 4"},
      {"", "no root element at line 1, column 1"},
      {"  <!-- only -->  ", "no root element at line 1, column 18"},
      {"x<a/>", "text outside the root element at line 1, column 1"},
      {"<a/>x", "text outside the root element at line 1, column 5"},
      {"<a>1 & 2</a>", "malformed reference at line 1, column 6"},
      {"<a b=1/>", "malformed attribute at line 1, column 4"},
      {"<a 1b='1'/>", "malformed attribute at line 1, column 4"},
      {"<a b='1'c='2'/>", "malformed tag at line 1, column 9"},
      {"<a b='x<y'/>", "'<' in attribute value at line 1, column 8"},
      {"<a><!-- open</a>", "unterminated comment at line 1, column 4"},
      {"<a><![CDATA[x</a>", "unterminated CDATA section at line 1, column 4"},
      {"<!DOCTYPE a [ <!ENTITY e 'x'> <a/>", "unterminated document type declaration at line 1, column 1"},
      {"<a/><!DOCTYPE a>", "document type declaration after the root element at line 1, column 5"},
      {"<a><!ELEMENT a></a>", "malformed markup at line 1, column 4"},
      {"</a>", "end tag </a> without a start tag at line 1, column 1"},
      {"<ab></abc>", "end tag </abc> does not match the start tag <ab> at line 1, column 5"},
      {"<abc></ab>", "end tag </ab> does not match the start tag <abc> at line 1, column 6"},
      {"<a></a", "malformed end tag at line 1, column 7"},
      {"<a></a/>", "malformed end tag at line 1, column 7"},
      {"<a></>", "malformed name at line 1, column 6"},
      {"<1a/>", "malformed name at line 1, column 2"},
      {"<a>\xC3\xA9\xFF</a>", "invalid UTF-8 at line 1, column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.doc), c.error) << c.doc;
}

TEST(XmlPull, SkipsDoctypeSubsetWithoutExpandingIt) {
  // The "]>" inside the quoted value, the comment and the processing instruction must not end the
  // subset. The entity declared there is not remembered, so "&e;" is treated like an unknown one
  // and stays in the text.
  EXPECT_EQ(events("<!DOCTYPE a [<!ENTITY e \"]>\"><!-- ]> --><?pi ]>?>]><a>&e;</a>"),
            (std::vector<std::string>{"<a in ", "text &e;", "/a"}));
}

TEST(XmlPull, TakesBytesAsUtf8WhateverTheDeclarationSays) {
  // The leading byte order mark is dropped. Had the declared encoding been followed, the two bytes
  // C3 A9 would have come out as two characters instead of one.
  EXPECT_EQ(events("\xEF\xBB\xBF<?xml version='1.0' encoding='ISO-8859-1'?><a>\xC3\xA9</a>"),
            (std::vector<std::string>{"<a in ", "text \xC3\xA9", "/a"}));
}

TEST(XmlPull, KeepsTextBytesAsWritten) {
  // Line ends and blanks inside values are not normalised.
  EXPECT_EQ(events("<a b='1\r\n\t2'>x\r\ny</a>"),
            (std::vector<std::string>{"<a in  b=1\r\n\t2", "text x\r\ny", "/a"}));
}

// A caller that has checked the bytes already spares the reader its own
// check; everything else reads the same.
TEST(XmlPull, ReadsACheckedDocumentTheSame) {
  // Besides a sound document, the list holds a mismatched end tag and a repeated attribute, so the
  // errors and their positions are compared too, as is an unknown entity left in text.
  for (std::string_view doc : {"<a x=\"1&amp;2\">t&lt;<b/><![CDATA[c]]></a>", "<a><b></a>",
                               "<a x='1' x='2'/>", "<a>&unknown;</a>"}) {
    EXPECT_EQ(events_of(XmlPullReader(CheckedUtf8{doc})), events(doc)) << doc;
  }
}

// Readers copy a value without references as written, so the mark must
// be set exactly when the raw value holds one.
TEST(XmlPull, MarksAttributesThatHoldReferences) {
  // Named and numeric references both count, and an empty value is unmarked.
  XmlPullReader reader("<a plain='x' amp='1&amp;2' char='&#233;' empty='' last='&lt;'/>");
  const auto tag = reader.next();
  ASSERT_TRUE(tag) << tag.error();
  std::vector<std::pair<std::string, bool>> marks;
  for (const auto& a : tag->attributes) marks.emplace_back(a.name, a.has_references);
  EXPECT_EQ(marks, (std::vector<std::pair<std::string, bool>>{
                       {"plain", false}, {"amp", true}, {"char", true}, {"empty", false},
                       {"last", true}}));
}

TEST(XmlPull, MarksTextThatHoldsReferences) {
  // The unknown entity is marked too, although decoding leaves it unchanged: the mark tells that a
  // reference is there, not that decoding would alter the text.
  for (const auto& [doc, marked] : std::vector<std::pair<std::string_view, bool>>{
           {"<a>plain</a>", false}, {"<a>1 &amp; 2</a>", true}, {"<a>&unknown;</a>", true}}) {
    XmlPullReader reader(doc);
    // Steps over the start tag of <a>, so that the next call returns the text.
    ASSERT_TRUE(reader.next());
    const auto text = reader.next();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->has_references, marked) << doc;
  }
}

TEST(XmlPull, AnswersTheSameAfterAnError) {
  XmlPullReader reader("<a></b>");
  ASSERT_TRUE(reader.next());
  // The mismatched end tag fails here. The reader must then stay at that error: a further call may
  // neither read on past "</b>" nor report the end of the document.
  const auto first = reader.next();
  ASSERT_FALSE(first);
  EXPECT_EQ(reader.next().error(), first.error());
}

}  // namespace
}  // namespace orvn
