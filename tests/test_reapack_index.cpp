// Reading ReaPack indexes: what is kept, where elements count, and what
// fails the whole read.
#include <gtest/gtest.h>

#include <string>

#include "sources/reapack_index.hpp"
#include "support/testutil.hpp"

namespace orvn {
namespace {

using S = std::optional<std::string>;

// The string is a temporary in calls like parsed(fixture(...)) and is gone after that statement;
// the index stays readable because it holds its own texts.
std::string fixture(const char* name) {
  return test::read_file(std::filesystem::path(ORVN_TEST_DATA_DIR) / "indexes" / name);
}

// A failed read is reported with its message and gives an empty index. The message is only asked
// for on failure, since GoogleTest evaluates what is streamed only then.
ParsedIndex parsed(std::string_view text) {
  auto index = parse_reapack_index(text);
  EXPECT_TRUE(index) << index.error().message();
  return index ? *index : ParsedIndex{};
}

// A document that is read after all gives "(read)", which equals none of the expected messages, so
// the comparison fails and shows why.
std::string parse_error(std::string_view text) {
  auto index = parse_reapack_index(text);
  return index ? "(read)" : index.error().message();
}

// A package together with the texts of its index, which its views read.
struct ReadPackage : IndexPackage {
  // Shares ownership of the texts. package_of() returns after its index is gone, and without this
  // the views in the package would dangle.
  std::shared_ptr<const IndexTexts> texts;
};

// One package of one category, from the inside of a <reapack> element.
ReadPackage package_of(std::string_view inner) {
  const std::string doc = "<index name='R'><category name='C'><reapack name='p' type='script'>" +
                          std::string(inner) + "</reapack></category></index>";
  const ParsedIndex index = parsed(doc);
  // With anything but one category and one package the result is empty, and the tests' size checks
  // or at() calls then fail.
  if (index.categories.size() != 1 || index.categories[0].packages.size() != 1) return {};
  return {index.categories[0].packages[0], index.texts};
}

TEST(ReapackIndex, ReadsEveryKeptFieldOfARealisticIndex) {
  const ParsedIndex index = parsed(fixture("features.xml"));
  EXPECT_EQ(index.name, "Demo Repo");
  ASSERT_EQ(index.categories.size(), 2u);
  const IndexCategory& midi = index.categories[0];
  EXPECT_EQ(midi.name, "MIDI Editor/Notes");
  // The self-closing <reapack/> is passed over.
  ASSERT_EQ(midi.packages.size(), 1u);
  const IndexPackage& tool = midi.packages[0];
  EXPECT_EQ(tool.name, "Demo_Tool.lua");
  EXPECT_EQ(tool.type, "script");
  EXPECT_EQ(tool.desc, S("Tool & helper, needs SWS"));
  EXPECT_EQ(tool.links, (std::vector<IndexLink>{{"website", "https://example.com/tool"},
                                                {"donation", "https://example.com/give"},
                                                {"screenshot", "https://example.com/shot.png"}}));
  ASSERT_EQ(tool.versions.size(), 2u);
  const IndexVersion& v1 = tool.versions[0];
  EXPECT_EQ(v1.name, "1.0");
  EXPECT_EQ(v1.author, S("Jane Doe"));
  EXPECT_EQ(v1.time, S("2024-01-02T03:04:05Z"));
  // The line break and indentation inside the text are kept, and `&unknown;` and `&#0;` come
  // through as text.
  EXPECT_EQ(v1.changelog, S("<b>Fixed</b> & improved\n  &unknown; &#0; <done>"));
  ASSERT_EQ(v1.sources.size(), 3u);
  EXPECT_EQ(v1.sources[0].url, "https://example.com/tool.lua?x=1&y=2");
  EXPECT_EQ(v1.sources[0].main, S("true"));
  // The hash is kept as written, with prefix and upper case. Turning it into a digest is left to
  // the step that makes catalog entries.
  EXPECT_EQ(v1.sources[0].hash,
            S("1220ABCDEFABCDEFABCDEFABCDEFABCDEFABCDEFABCDEFABCDEFABCDEFABCDEFABCD"));
  EXPECT_EQ(v1.sources[1], (IndexSource{"https://example.com/helper.lua", {}, std::nullopt,
                                        std::nullopt, "lib/helper.lua", std::nullopt}));
  // A source without a URL is kept, with an empty text for it.
  EXPECT_EQ(v1.sources[2], (IndexSource{"", {}, std::nullopt, std::nullopt, "icon.png", std::nullopt}));
  // The value is neither trimmed nor split here, so its spaces and the repeated word are still
  // there.
  EXPECT_EQ(tool.versions[1].sources.at(0).main, S(" main  midi_editor main "));
  EXPECT_EQ(index.categories[1].packages.at(0).versions.at(0).sources.size(), 4u);
}

TEST(ReapackIndex, ElementsCountOnlyInTheirPlace) {
  // A self-closing index names nothing; an index element with content does,
  // and a later one wins.
  EXPECT_EQ(parsed("<x><index name='A'/></x>").name, "");
  // The inner element is opened later, so its name replaces the outer one.
  EXPECT_EQ(parsed("<index name='A'><index name='B'></index></index>").name, "B");
  // A category outside <index> is passed over together with its packages.
  const ParsedIndex nested = parsed(
      "<index><x><category name='hidden'><reapack name='p' type='script'/></category></x>"
      "<category name='shown'></category><category/></index>");
  ASSERT_EQ(nested.categories.size(), 1u);
  EXPECT_EQ(nested.categories[0].name, "shown");
  // A link of the index's own metadata belongs to no package.
  EXPECT_EQ(parsed("<index><metadata><link rel='website' href='h'/></metadata></index>"),
            ParsedIndex{});
  // A <source> outside <version> is no source.
  EXPECT_TRUE(package_of("<version name='1'><x><source>u</source></x></version>")
                  .versions.at(0).sources.empty());
}

TEST(ReapackIndex, SourceMainAndOptionalAttributes) {
  const ReadPackage p = package_of(
      "<version name='1'>"
      "<source main='' platform=''>a</source>"
      "<source main='  '>b</source>"
      "<source main='\xC2\xA0main\xE2\x80\x83midi_editor '>c</source>"
      "<source>d</source>"
      "<source/>"
      "</version>");
  // The self-closing <source/> counts as a source, unlike a self-closing category or package,
  // which is passed over.
  ASSERT_EQ(p.versions.at(0).sources.size(), 5u);
  const auto& sources = p.versions[0].sources;
  // An empty `main` is kept, unlike the other attributes: it stands for a section.
  EXPECT_EQ(sources[0].main, S(""));
  // For the platform an empty attribute is the same as none.
  EXPECT_EQ(sources[0].platform, std::nullopt);
  EXPECT_EQ(sources[1].main, S("  "));
  // No-break and em spaces stay in the value; they only matter once it is split into sections.
  EXPECT_EQ(sources[2].main, S("\xC2\xA0main\xE2\x80\x83midi_editor "));
  EXPECT_EQ(sources[3].main, std::nullopt);
  EXPECT_EQ(sources[4], IndexSource{});
}

// The read texts stay valid after the text given is changed or gone and
// while any copy of the index lives, decoded and joined ones included.
TEST(ReapackIndex, TextsOutliveTheDocumentGiven) {
  // Holds the kinds of text that could be stored differently: a decoded attribute, a plain
  // attribute, and element content that is trimmed and joined around a reference.
  const std::string doc =
      "<index name='R'><category name='C &amp; D'><reapack name='p' type='script'>"
      "<version name='1'><source file='f.lua'> u&amp;v </source></version>"
      "</reapack></category></index>";
  const auto check = [](const ParsedIndex& index) {
    ASSERT_EQ(index.categories.size(), 1u);
    EXPECT_EQ(index.categories[0].name, "C & D");
    const IndexSource& source = index.categories[0].packages.at(0).versions.at(0).sources.at(0);
    EXPECT_EQ(source.url, "u&v");
    EXPECT_EQ(source.file, S("f.lua"));
  };
  std::optional<ParsedIndex> copy;
  {
    std::string viewed = doc;
    auto index = parse_reapack_index(std::string_view(viewed));
    ASSERT_TRUE(index);
    // Writes over the same number of characters, so the buffer can stay where it is and any view
    // still pointing into it would read "x".
    viewed.assign(viewed.size(), 'x');
    check(*index);
    // `index` ends with this block, so the check after it depends on the copy alone keeping the
    // texts alive.
    copy = *index;
  }
  check(*copy);
  std::optional<ParsedIndex> moved;
  {
    // The string parsed here is a temporary that is gone at the end of the statement, before the
    // index is first read.
    auto index = parse_reapack_index(std::string(doc));
    ASSERT_TRUE(index);
    moved = std::move(*index);
  }
  check(*moved);
}

TEST(ReapackIndex, LinksFromAttributeOrText) {
  const ReadPackage p = package_of(
      "<metadata>"
      "<link rel='website' href='https://a.example'/>"
      "<link rel='website'>\n  https://a.example \n</link>"
      "<link rel='website' href=''>text wins</link>"
      "<link>no rel</link>"
      "<link/>"
      "<link href=''/>"
      "</metadata>");
  // The text counts when `href` is absent or empty, and it is trimmed. Two equal links both stay,
  // a link without `rel` keeps an empty one, and a link with neither address nor text is dropped.
  EXPECT_EQ(p.links, (std::vector<IndexLink>{{"website", "https://a.example"},
                                             {"website", "https://a.example"},
                                             {"website", "text wins"},
                                             {"", "no rel"}}));
}

TEST(ReapackIndex, ChangelogIsTrimmedAndReplaced) {
  // The second changelog replaces the first rather than being added to it. Trimming also reaches
  // the spaces inside the CDATA section, so only "<i>x</i>" is left, its tags being plain text.
  const ReadPackage p = package_of(
      "<version name='1'><changelog>first</changelog><changelog> <![CDATA[ <i>x</i> ]]> "
      "</changelog></version><version name='2'><changelog/></version>"
      "<version name='3'><changelog></changelog></version>");
  ASSERT_EQ(p.versions.size(), 3u);
  EXPECT_EQ(p.versions[0].changelog, S("<i>x</i>"));
  // A self-closing changelog leaves none; an empty one gives the empty text.
  EXPECT_EQ(p.versions[1].changelog, std::nullopt);
  EXPECT_EQ(p.versions[2].changelog, S(""));
}

// Content gathered from several pieces: text, references, CDATA and
// comments between them, in any order.
TEST(ReapackIndex, ContentJoinsEveryPieceInOrder) {
  struct Case {
    std::string content;
    std::string url;
  };
  // Pieces are joined first and trimmed as a whole. " u ", "&" and "v" join to " u &v" and become
  // "u &v": the inner space survives although it ended its CDATA section. A space written as
  // "&#x20;" is trimmed like any other, and "&amp;" inside CDATA is not decoded.
  const Case kCases[] = {
      {"  https://a.example/x.lua  ", "https://a.example/x.lua"},
      {"https://a.example/?a=1&amp;b=2", "https://a.example/?a=1&b=2"},
      {"&#x20;u&lt;1&gt;", "u<1>"},
      {"u<![CDATA[&amp;]]>v", "u&amp;v"},
      {"<![CDATA[]]>u<!-- c -->v", "uv"},
      {"<![CDATA[ u ]]>&amp;<![CDATA[v]]>", "u &v"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    const ReadPackage p =
        package_of("<version name='1'><source>" + c.content + "</source></version>");
    ASSERT_EQ(p.versions.size(), 1u) << c.content;
    ASSERT_EQ(p.versions[0].sources.size(), 1u) << c.content;
    EXPECT_EQ(p.versions[0].sources[0].url, c.url) << c.content;
  }
}

TEST(ReapackIndex, UnknownEntityStaysInTextAndFailsInAttribute) {
  EXPECT_EQ(package_of("<version name='1'><changelog>a &nbsp; b</changelog></version>")
                .versions.at(0).changelog,
            S("a &nbsp; b"));
  // Columns count from 1, and column 24 is the "&" itself, not the start of the tag.
  EXPECT_EQ(parse_error("<index><category name='&nbsp;'></category></index>"),
            "parse reapack index: unknown entity &nbsp; in attribute value at line 1, column 24");
}

TEST(ReapackIndex, MismatchedAndBrokenDocumentsFailWhole) {
  // Column 27 is the start of the end tag: "<index>" takes 7 characters and the category tag 19.
  EXPECT_EQ(parse_error("<index><category name='c'></index>"),
            "parse reapack index: end tag </index> does not match the start tag <category> at "
            "line 1, column 27");
  EXPECT_EQ(parse_error("<index/><index/>"),
            "parse reapack index: second root element <index> at line 1, column 9");
  // Column 8 is where the first of the two attributes starts; the second is at column 14.
  EXPECT_EQ(parse_error("<index a='1' a='2'></index>"),
            "parse reapack index: repeated attribute \"a\" at line 1, column 8");
}

TEST(ReapackIndex, NeverExpandsEntitiesOfTheDocument) {
  const ParsedIndex index = parsed(fixture("billion-laughs.xml"));
  EXPECT_EQ(index.name, "Laughs");
  // The reference stays as text, like that of an unknown entity, so nested entity definitions
  // can't make the result grow.
  EXPECT_EQ(index.categories.at(0).packages.at(0).versions.at(0).changelog, S("&lol9;"));
}

TEST(ReapackIndex, ReadsUtf8WhateverTheDeclarationSays) {
  const ParsedIndex index = parsed(fixture("latin1-declared.xml"));
  // C3 A9 is one letter in UTF-8; read as Latin-1 it would come out as two.
  EXPECT_EQ(index.name, "Caf\xC3\xA9 Scripts");
  // The literal is split because a hex escape takes every hex digit that follows, and the "b" of
  // "bung" would become part of it.
  EXPECT_EQ(index.categories.at(0).name, "\xC3\x9C" "bung");
}

}  // namespace
}  // namespace orvn
