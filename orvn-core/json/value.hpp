// A parsed JSON document that keeps what record readers need and generic
// JSON libraries drop: every member of an object in text order (repeated
// keys included) and the class of every number as written.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orvn::json {

struct Member;

struct Value {
  enum class Type { Null, Bool, Int, Uint, Float, String, Array, Object };

  Type type = Type::Null;
  bool boolean = false;
  std::int64_t integer = 0;    // Int: a negative integer
  std::uint64_t unsigned_ = 0;  // Uint: a non-negative integer
  double floating = 0;          // Float: a fraction, an exponent, or an integer beyond 64 bits
  std::string string;
  std::vector<Value> items;
  std::vector<Member> members;

  bool is_null() const { return type == Type::Null; }
  bool is_string() const { return type == Type::String; }
  bool is_array() const { return type == Type::Array; }
  bool is_object() const { return type == Type::Object; }
};

struct Member {
  std::string key;
  Value value;
};

// Deepest nesting of arrays and objects that a document may have.
inline constexpr int kMaxDepth = 128;

// Reads exactly one JSON value, with only JSON white space around it. A
// byte-order mark, comments, trailing commas, text after the value, invalid
// UTF-8 in strings and nesting deeper than kMaxDepth are refused. The error
// is the reader's message.
std::expected<Value, std::string> parse(std::string_view text);

// The same reading on the slower road that also explains refusals; parse
// takes it for any text that its fast road does not read. Exposed so the
// tests can hold both roads to the same values.
std::expected<Value, std::string> parse_with_messages(std::string_view text);

// How a value is named in a type error: `null`, "integer `5`", "string \"x\"", "map", ...
std::string describe(const Value& v);

}  // namespace orvn::json
