// The record layer's reading rules and exact messages, on small records made here.
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <random>
#include <thread>

#include "json/json.hpp"
#include "support/testutil.hpp"

namespace orvn::json {
namespace {

enum class Color { Red, DarkBlue };

struct Inner {
  std::string name;
  std::optional<std::uint64_t> size;
};

struct Rec {
  std::string id;
  bool flag = true;
  std::uint32_t count = 10;
  Color color = Color::Red;
  std::vector<std::pair<std::string, std::string>> files;
  std::map<std::string, bool> switches;
  std::optional<Inner> inner;
};

struct One {
  std::string path;
};
struct Two {
  std::string url;
  std::optional<std::string> sha256;
};
using Tagged = std::variant<One, Two>;

// The shape of the changed texts' seed document below.
struct Seed {
  std::string id;
  std::vector<double> n;
  std::string s;
  std::map<std::string, std::optional<bool>> o;
  std::vector<std::int64_t> e;
  std::map<std::string, std::uint8_t> f;
};

}  // namespace

template <>
struct EnumNames<Color> {
  static constexpr std::array names{std::pair{Color::Red, std::string_view("red")},
                                    std::pair{Color::DarkBlue, std::string_view("dark_blue")}};
};
template <>
struct Codec<Inner> : StructCodec<Inner, Codec<Inner>> {
  static constexpr std::string_view expected = "struct Inner";
  static constexpr auto fields = std::tuple{field("name", &Inner::name), field("size", &Inner::size)};
};
template <>
struct Codec<Rec> : StructCodec<Rec, Codec<Rec>> {
  static constexpr std::string_view expected = "struct Rec";
  static constexpr auto fields =
      std::tuple{field("id", &Rec::id),           defaulted("flag", &Rec::flag),
                 defaulted("count", &Rec::count), defaulted("color", &Rec::color),
                 defaulted("files", &Rec::files), defaulted("switches", &Rec::switches),
                 defaulted("inner", &Rec::inner)};
};
template <>
struct Codec<One> {
  static constexpr std::string_view tag = "one";
  static constexpr std::string_view expected = "struct variant T::One";
  static constexpr auto fields = std::tuple{field("path", &One::path)};
};
template <>
struct Codec<Two> {
  static constexpr std::string_view tag = "two";
  static constexpr std::string_view expected = "struct variant T::Two";
  static constexpr auto fields = std::tuple{field("url", &Two::url), field("sha256", &Two::sha256)};
};
template <>
struct Codec<Tagged> : TaggedCodec<Tagged, Codec<Tagged>> {
  static constexpr std::string_view expected = "internally tagged enum T";
  static constexpr std::string_view tag_key = "op";
};
template <>
struct Codec<Seed> : StructCodec<Seed, Codec<Seed>> {
  static constexpr std::string_view expected = "struct Seed";
  static constexpr auto fields =
      std::tuple{field("id", &Seed::id), field("n", &Seed::n), field("s", &Seed::s),
                 field("o", &Seed::o),   field("e", &Seed::e), field("f", &Seed::f)};
};

namespace {

template <class T>
std::string error_of(std::string_view text) {
  auto r = from_text<T>(text);
  return r ? "<ok>" : r.error();
}

TEST(JsonReader, RefusalsNameWhatWentWrong) {
  struct Case {
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {R"({})", "missing field `id`"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      // out of table order, and a repeat found only after the search wraps round
      {R"({"inner":null,"count":1,"id":"a","flag":true,"count":2})", "duplicate field `count`"},
      {R"({"inner":null,"color":"red","count":"1","id":5})", "invalid type: string \"1\", expected u32"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"a","count":10.0})", "invalid type: floating point `10.0`, expected u32"},
      {R"({"id":"a","count":1e3})", "invalid type: floating point `1000.0`, expected u32"},
      {R"({"id":"a","count":"10"})", "invalid type: string \"10\", expected u32"},
      {R"({"id":"a","flag":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"a","flag":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"id":"a","color":"Red"})", "unknown variant `Red`, expected one of `red`, `dark_blue`"},
      {R"({"id":"a","color":0})", "invalid type: integer `0`, expected variant identifier"},
      {R"({"id":"a","files":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"a","files":[["x"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"id":"a","files":[["x","y","z"]]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"id":"a","files":[{"a":"b"}]})", "invalid type: map, expected a tuple of size 2"},
      {R"({"id":"a","switches":{"x":1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"id":"a","inner":{"size":1}})", "missing field `name`"},
      {R"({"id":"a","inner":{"name":"n","size":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":"a","inner":[]})", "invalid length 0, expected struct Inner with 2 elements"},
      {R"("rec")", "invalid type: string \"rec\", expected struct Rec"},
      {R"([])", "invalid length 0, expected struct Rec with 7 elements"},
      {R"(["a",true,1,"red",[],{},null,8])", "invalid length 8, expected 7 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Rec>(c.input), c.message) << c.input;
}

TEST(JsonReader, AcceptedFormsAndDefaults) {
  // Unknown keys are skipped, even repeated ones; defaults fill what is left out.
  auto r = from_text<Rec>(R"({"zz":1,"id":"a","zz":[{}],"inner":null})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, "a");
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->count, 10u);
  EXPECT_FALSE(r->inner);

  // The array form may leave out trailing defaulted values but not a required one.
  auto a = from_text<Rec>(R"(["b",false])");
  ASSERT_TRUE(a) << a.error();
  EXPECT_FALSE(a->flag);
  EXPECT_EQ(a->count, 10u);

  // Integers at the edges of their ranges; a repeated map key keeps its later value.
  auto edge = from_text<Rec>(
      R"({"id":"","count":4294967295,"switches":{"k":true,"k":false},"inner":{"name":"","size":18446744073709551615}})");
  ASSERT_TRUE(edge) << edge.error();
  EXPECT_EQ(edge->count, 4294967295u);
  EXPECT_FALSE(edge->switches.at("k"));
  EXPECT_EQ(edge->inner->size, 18446744073709551615ull);
}

TEST(JsonReader, DocumentLevelRefusals) {
  const char* bad[] = {
      "\xEF\xBB\xBF{\"id\":\"a\"}",  // byte-order mark
      "{\"id\":\"a\"} x",            // trailing text
      "{\"id\":\"a\"} {}",           // a second value
      "{\"id\":\"a\",}",             // trailing comma
      "{\"id\":\"a\"} // note",      // comment
      "{\"id\":\"\xFF\"}",           // invalid UTF-8
      "",
  };
  for (const char* text : bad) EXPECT_FALSE(parse(text)) << text;
  EXPECT_TRUE(parse(" \t\r\n{\"id\":\"a\"}\r\n "));

  // A NUL byte never ends the input early: after the value it is trailing text.
  using namespace std::string_literals;
  const std::string after_value =
      ": syntax error while parsing value - unexpected NUL byte; expected end of input (byte ";
  const std::pair<std::string, std::string> nul_cases[] = {
      {"{\"offline\":true}\0 junk"s, "parse error at line 1, column 17" + after_value + "17)"},
      {"7 \0"s, "parse error at line 1, column 3" + after_value + "3)"},
      {"[1]\n\0\n"s, "parse error at line 2, column 1" + after_value + "5)"},
  };
  // The same position as the library gives for other text after the value.
  EXPECT_EQ(parse("[1]\nx").error(),
            "parse error at line 2, column 1: syntax error while parsing value - invalid literal; "
            "last read: '1]<U+000A>x'; expected end of input (byte 5)");
  for (const auto& [text, message] : nul_cases) {
    auto parsed = parse(text);
    ASSERT_FALSE(parsed) << message;
    EXPECT_EQ(parsed.error(), message);
  }
  for (const std::string& text : {"\0{}"s, "{\0}"s, "[\"a\0b\"]"s}) {
    EXPECT_FALSE(parse(text)) << text.size();
  }

  std::string deep(kMaxDepth, '[');
  deep += std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(deep));
  EXPECT_EQ(parse("[" + deep + "]").error(), "recursion limit exceeded");
}

// from_text takes the texts out of its own tree; reading a tree that stays
// gives the same records and the same refusals.
TEST(JsonReader, TakingTextsOutOfTheTreeReadsTheSame) {
  const char* texts[] = {
      R"({"id":"a","files":[["x","y"]],"switches":{"k":true,"k":false},"inner":{"name":"n"}})",
      R"(["b",false,3,"dark_blue",[["p","q"],["r","s"]],{"a":true},["n",7]])",
      R"({"id":"a","id":"b"})",
      R"({"id":"a","inner":{"name":"n","name":"m"}})",
      R"({"id":"a","files":[["x"]]})",
  };
  const auto text_of = []<class T>(const Read<T>& r) {
    return r ? to_compact(*r) : "error: " + r.error();
  };
  const auto both_alike = [&]<class T>(std::string_view text) {
    const auto tree = parse(text);
    ASSERT_TRUE(tree) << text;
    EXPECT_EQ(text_of(from_text<T>(text)), text_of(read_value<T>(*tree))) << text;
  };
  for (const char* text : texts) both_alike.operator()<Rec>(text);
  // A union's tag stays readable while the alternative's texts are taken.
  const char* tagged[] = {
      R"({"op":"two","url":"u","sha256":"s"})", R"({"url":"u","op":"two","sha256":null})",
      R"(["two","u","s"])",                     R"(["one","p"])",
      R"({"op":"one","path":"p","op":"one"})",  R"({"op":"one","path":"p","path":"q"})",
      R"(["one","p","q"])",
  };
  for (const char* text : tagged) both_alike.operator()<Tagged>(text);
  for (const char* text : tagged) both_alike.operator()<std::vector<Tagged>>(fmt::format("[{0},{0}]", text));
  EXPECT_EQ(text_of(from_text<Rec>(texts[1])),
            R"({"id":"b","flag":false,"count":3,"color":"dark_blue","files":[["p","q"],["r","s"]],)"
            R"("switches":{"a":true},"inner":{"name":"n","size":7}})");
  // Records in lists and optionals are read where they are kept: each starts
  // from its defaults, and a refusal in a later one is the same.
  for (const char* text : texts) {
    both_alike.operator()<std::vector<Rec>>(fmt::format(R"([{0},{{"id":"c"}},{0}])", text));
    both_alike.operator()<std::optional<Rec>>(text);
  }
  EXPECT_EQ(text_of(from_text<std::vector<Rec>>(R"([["b",false,3],{"id":"c"},["d"]])")),
            R"([{"id":"b","flag":false,"count":3,"color":"red","files":[],"switches":{},"inner":null},)"
            R"({"id":"c","flag":true,"count":10,"color":"red","files":[],"switches":{},"inner":null},)"
            R"({"id":"d","flag":true,"count":10,"color":"red","files":[],"switches":{},"inner":null}])");
}

TEST(JsonReader, TaggedUnionsReadTheWholeValueFirst) {
  struct Case {
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {R"({"url":"u","op":"two"})", "<ok>"},
      {R"(["two","u",null])", "<ok>"},
      {R"(["two","u"])", "invalid length 1, expected struct variant T::Two with 2 elements"},
      {R"(["one"])", "invalid length 0, expected struct variant T::One with 1 element"},
      {R"(["one","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"({"path":"p"})", "missing field `op`"},
      {R"([])", "missing field `op`"},
      {R"({"op":"one","op":"one","path":"p"})", "duplicate field `op`"},
      {R"({"op":0})", "invalid type: integer `0`, expected variant identifier"},
      {R"({"op":"One"})", "unknown variant `One`, expected one of `one`, `two`"},
      {R"(null)", "invalid type: null, expected internally tagged enum T"},
      {R"({"op":"two","url":"u","url":"v"})", "duplicate field `url`"},
      {R"({"op":"two","sha256":null,"path":"ignored"})", "missing field `url`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Tagged>(c.input), c.message) << c.input;
}

TEST(JsonWriter, DeclaredOrderNullsAndPrettyForm) {
  Rec r;
  r.id = "x";
  r.files = {{"a/b.lua", "ab"}};
  r.switches = {{"b", true}, {"a", false}, {"\xC3\xA9", true}};
  EXPECT_EQ(to_pretty(r),
            "{\n"
            "  \"id\": \"x\",\n"
            "  \"flag\": true,\n"
            "  \"count\": 10,\n"
            "  \"color\": \"red\",\n"
            "  \"files\": [\n"
            "    [\n"
            "      \"a/b.lua\",\n"
            "      \"ab\"\n"
            "    ]\n"
            "  ],\n"
            "  \"switches\": {\n"
            "    \"a\": false,\n"
            "    \"b\": true,\n"
            "    \"\xC3\xA9\": true\n"
            "  },\n"
            "  \"inner\": null\n"
            "}");
  EXPECT_EQ(to_compact(Tagged{Two{"u", std::nullopt}}), R"({"op":"two","url":"u","sha256":null})");

  // Invalid UTF-8 is replaced, never thrown; the record still round-trips.
  r.id = "bad\xFF";
  auto back = from_text<Rec>(to_compact(r));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->id, "bad\xEF\xBF\xBD");
}

// The writer gives exactly the library's bytes, which every stored file and
// answer was written with, in both forms.
TEST(JsonWriter, WritesTheLibrarysBytesForEveryForm) {
  const std::vector<Out> values = {
      Out(nullptr), Out(true), Out(false), Out(0), Out(-7), Out(std::int64_t{-9223372036854775807} - 1),
      Out(std::uint64_t{18446744073709551615u}), Out(1.5), Out(-0.0), Out(1e300), Out(0.1),
      Out("plain"), Out(""), Out("quote \" back \\ slash / \b\f\n\r\t \x01\x1f \x7f"),
      Out("\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"), Out("bad \xFF\xC3 end"),
      // not UTF-8: a surrogate, overlong forms, past U+10FFFF, cut short
      Out("\xED\xA0\x80"), Out("\xC0\x80"), Out("\xE0\x80\xAF"), Out("\xF4\x90\x80\x80"),
      Out("\xF5\x80\x80\x80"), Out("\xF0\x9F\x8E"), Out(std::string(37, 'x') + "\xE2\x82"),
      // what needs escaping at every place of an eight-byte run
      Out(std::string("0123456\"89abcdef\\123456789\x1f") + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\x7f\xF0\x9F\x8E\xB5\""),
      Out("a\nbcdefgh\tjklmnop\x01rstuvwxyz0123456\x19"),
      // escapes written before a byte that turns out not to be UTF-8
      Out("esc \" and \t first, then bad \xFF \\ last"), Out("\xC3\xA9 then \xC3"),
      Out::array(), Out::object(),
      Out::parse(R"({"b":[1,[],{},[[2]],{"x":{"y":[null]}}],"a":{},"c":"t","d":[]})"),
      Out::array({Out::object(), Out::array(), Out(1), Out::array({Out("n")})})};
  Out keyed = Out::object();
  keyed["bad \xFE key"] = 1;
  keyed["line\nkey"] = Out::array({2.25});
  std::vector<Out> all = values;
  all.push_back(keyed);
  for (const Out& value : all) {
    const std::string library = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    EXPECT_EQ(dump_compact(value), library);
    EXPECT_EQ(dump_pretty(value),
              value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace))
        << library;
  }
}

// Every value with its class and exact bits, so two readings compare whole.
std::string shape(const Value& v) {
  switch (v.type) {
    case Value::Type::Null: return "n";
    case Value::Type::Bool: return v.boolean ? "t" : "f";
    case Value::Type::Int: return fmt::format("i{}", v.integer);
    case Value::Type::Uint: return fmt::format("u{}", v.unsigned_);
    case Value::Type::Float: return fmt::format("d{:x}", std::bit_cast<std::uint64_t>(v.floating));
    case Value::Type::String: return fmt::format("s{}:{}", v.string.size(), v.string);
    case Value::Type::Array: {
      std::string out = "[";
      for (const Value& item : v.items) out += shape(item) + ",";
      return out + "]";
    }
    case Value::Type::Object: {
      std::string out = "{";
      for (const Member& m : v.members) out += fmt::format("{}:{}={},", m.key.size(), m.key, shape(m.value));
      return out + "}";
    }
  }
  return "?";
}

std::string reading(const std::expected<Value, std::string>& r) {
  return r ? shape(*r) : "error: " + r.error();
}

template <class T>
std::string record_reading(const Read<T>& r) {
  return r ? to_compact(*r) : "error: " + r.error();
}

// Records read in place from a parsed document read as they do from the
// reader's tree, refusals included; a text the document refuses is the
// tree's alone.
template <class... T>
void expect_same_records(std::string_view text) {
  const Document document(text);
  if (!document.root()) return;
  const auto tree = parse_with_messages(text);
  ASSERT_TRUE(tree) << "the document read a text that the reader refuses: " << text.substr(0, 200);
  const auto same = [&]<class R>() {
    EXPECT_EQ(record_reading<R>(Codec<R>::read(*document.root())),
              record_reading<R>(read_value<R>(*tree)))
        << text.substr(0, 200);
  };
  (same.template operator()<T>(), ...);
}

// parse's fast road and the reader with messages give the same value or the
// same refusal.
void expect_same_reading(std::string_view text) {
  EXPECT_EQ(reading(parse(text)), reading(parse_with_messages(text)))
      << "text of " << text.size() << " bytes: " << text.substr(0, 200);
}

// The same, and records of every shape read alike in place and from the tree.
void expect_same_readings(std::string_view text) {
  expect_same_reading(text);
  expect_same_records<Seed, Rec, std::vector<Tagged>, nlohmann::json, std::int64_t, std::uint64_t,
                      std::int32_t, double, bool, std::string, std::optional<std::string>,
                      std::vector<std::uint8_t>, std::map<std::string, nlohmann::json>,
                      std::pair<std::string, std::string>>(text);
}

TEST(JsonReader, BothRoadsReadTrickyTextsAlike) {
  using namespace std::string_literals;
  const std::string texts[] = {
      // numbers: classes, edges, forms
      "0", "-0", "-0.0", "0.0", "1e0", "1E+2", "1e-2", "0.1e1", "-1", "1.5", "1e400", "-1e400",
      "1e-400", "4.9e-324", "2.2250738585072011e-308", "1.7976931348623157e308",
      "1.7976931348623159e308", "9007199254740993", "0.30000000000000004",
      "9223372036854775807", "9223372036854775808", "18446744073709551615",
      "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "123456789012345678901234567890", "-123456789012345678901234567890",
      "0.1000000000000000055511151231257827021181583404541015625", "01", "-01", "1.", ".5",
      "+1", "1e", "1e+", "-", "--1", "0x10", "1_000", "NaN", "Infinity", "-Infinity",
      "[1.0,2e0,-3E-0,4]",
      // literals and white space
      "true", "false", "null", "tru", "nul", "True", " true ", "\ttrue\r\n", "\f1", "1\v",
      "\u00a01",
      // strings: escapes, surrogates, control and invalid bytes
      R"("")", R"("\"\\\/\b\f\n\r\t")", R"("\u0000")", R"("\u00e9\u20AC")",
      R"("\ud83c\udfb5")", R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")",
      R"("\ud800\ud800")", R"("\x")", R"("\u12")", R"("\u12G4")", "\"tab\there\"",
      "\"line\nbreak\"", "\"del \x7f\"", "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5\"",
      "\"\xFF\"", "\"\xC0\x80\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xC3\"",
      "\"unterminated", "\"a\0b\""s,
      // documents: byte-order mark, NUL bytes, text after the value, empty
      "\xEF\xBB\xBF{}", "", " ", "{}\0"s, "{} \0 x"s, "\0{}"s, "{\0}"s, "[1]\n\0\n"s, "{} x",
      "{} {}", "[1 2]", "[1,]", "{\"a\":1,}", "{\"a\"}", "{\"a\" 1}", "{1:2}", "[", "]", "{",
      "// c\n{}", "{} /* c */",
      // objects: repeated keys kept in order, empty keys, nesting
      R"({"a":1,"a":2,"b":{"a":[],"a":{}}})", R"({"":""})", R"([[],{},[[]],{"x":{"y":[null]}}])",
      R"({"k\u0000ey":1})",
  };
  for (const std::string& text : texts) expect_same_readings(text);

  // Nesting up to the limit reads; one level more is refused the same way.
  for (const auto& [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
    for (int depth : {kMaxDepth - 1, kMaxDepth, kMaxDepth + 1, 2000}) {
      std::string text;
      for (int i = 0; i < depth; ++i) text += open == '[' ? "[" : R"({"k":)";
      text += "0";
      text += std::string(static_cast<std::size_t>(depth), close);
      expect_same_readings(text);
    }
  }
}

// Small changes to a document that touches every rule give the same
// reading on both roads, refusals included.
TEST(JsonReader, BothRoadsReadChangedTextsAlike) {
  const std::string seed =
      R"({"id":"x","n":[0,-1,18446744073709551615,1.5e3,-0.0],"s":"\u00e9\ud83c\udfb5 )"
      "\xC3\xA9\xE2\x82\xAC\t"
      R"(","o":{"a":true,"a":false,"b":null},"e":[],"f":{}})";
  const std::string pieces[] = {"\"", "\\", "\n", std::string(1, '\0'), "\xFF", "\xC3", "\xED\xA0\x80",
                                "{", "}", "[", "]", ",", ":", "-", "e", ".", "0", "9", "\\u", "\\ud800",
                                " ", "\t", "n", "t", "\xEF\xBB\xBF"};
  std::mt19937 random(20250131);
  for (int round = 0; round < 20000; ++round) {
    std::string text = seed;
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = random() % (text.size() + 1);
      switch (random() % 3) {
        case 0: text.insert(at, pieces[random() % std::size(pieces)]); break;
        case 1: if (at < text.size()) text.erase(at, 1 + random() % 3); break;
        default: if (at < text.size()) text[at] = pieces[random() % std::size(pieces)][0];
      }
    }
    expect_same_readings(text);
    if (HasFailure()) return;
  }
}

// A document opened while another is open on the same thread, or on other
// threads, reads on its own parser and leaves the first one readable.
TEST(JsonReader, DocumentsOpenTogetherReadApart) {
  const Document outer(R"({"id":"outer","count":1})");
  ASSERT_TRUE(outer.root());
  {
    const Document inner(R"({"id":"inner","count":2})");
    ASSERT_TRUE(inner.root());
    EXPECT_EQ(read_value<Rec>(inner.root()->to_value())->id, "inner");
  }
  std::vector<std::string> ids(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&ids, i] {
      for (int round = 0; round < 100; ++round) {
        auto r = from_text<Rec>(fmt::format(R"({{"id":"t{}","count":{}}})", i, round));
        ids[i] = r ? r->id : r.error();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ids, (std::vector<std::string>{"t0", "t1", "t2", "t3"}));
  EXPECT_EQ(record_reading<Rec>(Codec<Rec>::read(*outer.root())),
            R"({"id":"outer","flag":true,"count":1,"color":"red","files":[],"switches":{},"inner":null})");
  // Nesting past the limit is refused on the record road too.
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  EXPECT_EQ(error_of<nlohmann::json>(deep), "recursion limit exceeded");
  EXPECT_EQ(error_of<nlohmann::json>(deep.substr(1, 2 * kMaxDepth)), "<ok>");
}

// Real texts nobody here wrote (indexes, key maps, settings), read raw and
// inside JSON documents, give the same reading on both roads.
TEST(JsonReader, BothRoadsReadRealTextsAlike) {
  ORVN_REQUIRE_REALDATA(realdata);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(realdata)) {
    if (!entry.is_regular_file() || entry.file_size() > (8u << 20)) continue;
    const std::string bytes = test::read_file(entry.path());
    const std::string as_text = nlohmann::json(bytes).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    nlohmann::json lines = nlohmann::json::object();
    std::size_t start = 0;
    for (int n = 0; start < bytes.size(); ++n) {
      const std::size_t end = std::min(bytes.find('\n', start), bytes.size());
      lines[fmt::format("{}", n % 50)] = bytes.substr(start, end - start);  // repeats keep the last
      start = end + 1;
    }
    for (const std::string& text :
         {bytes, as_text, "[" + as_text + "," + as_text + "]",
          lines.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), "\"" + bytes + "\""}) {
      expect_same_reading(text);
      expect_same_records<std::string, std::vector<std::string>, std::map<std::string, std::string>>(
          text);
    }
    ++files;
  }
  EXPECT_GT(files, 20u);
}

// Records written straight out have the bytes of their trees in both forms.
TEST(JsonWriter, RecordsWrittenStraightOutMatchTheirTrees) {
  const std::string texts[] = {"", "plain", "quote \" back \\ / \b\f\n\r\t \x01\x1f \x7f",
                               "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", "bad \xFF\xC3 end",
                               std::string(100, 'a') + "\"" + std::string(100, '\xD0')};
  std::vector<Rec> records;
  for (const std::string& text : texts) {
    Rec r;
    r.id = text;
    r.color = Color::DarkBlue;
    r.files = {{text, "x"}, {"", text}};
    r.switches = {{text, true}, {"a", false}};
    r.inner = Inner{text, 18446744073709551615ull};
    records.push_back(r);
    records.push_back(Rec{text});
  }
  const std::vector<Tagged> tagged = {One{"p"}, Two{"u", std::nullopt}, Two{"u", "s"}};
  const std::map<std::string, std::vector<Tagged>> nested = {{"a", tagged}, {"b", {}}};
  const auto expect_tree_bytes = [](const auto& x) {
    EXPECT_EQ(to_pretty(x), dump_pretty(write_value(x)));
    EXPECT_EQ(to_compact(x), dump_compact(write_value(x)));
  };
  expect_tree_bytes(records);
  expect_tree_bytes(std::vector<Rec>{});
  expect_tree_bytes(tagged);
  expect_tree_bytes(nested);
  expect_tree_bytes(std::map<std::string, Rec>{});
  expect_tree_bytes(std::optional<Rec>{});
}

TEST(JsonAnyValue, KeepsAnyValueWithSortedKeys) {
  auto j = from_text<nlohmann::json>(R"({"b":[1,-2,1.5,"s",null,true],"a":{"y":1,"x":2}})");
  ASSERT_TRUE(j);
  EXPECT_EQ(dump_compact(write_value(*j)), R"({"a":{"x":2,"y":1},"b":[1,-2,1.5,"s",null,true]})");
}

}  // namespace
}  // namespace orvn::json
