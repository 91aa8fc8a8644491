// A parsed JSON document that keeps what record readers need and generic
// JSON libraries drop: every member of an object in text order (repeated
// keys included) and the class of every number as written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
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

// --- reading a parsed document in place -------------------------------------

// A value of a document parsed by `Document`, read where it lies: the same
// members as a Value, but texts are views into the document and arrays and
// objects are walked rather than held. Readers of records take it as they
// take a Value; a reader that only takes a Value gets one made from it.
class Node;
struct NodeMember;

namespace detail {
// A position in a parsed document (the parser's own 16-byte handle), held
// as two words: as bytes it is copied byte by byte, and a reader that loads
// it whole then waits for every one of those stores.
using Place = std::array<std::uint64_t, 2>;

// Walks an array's items (Yield = Node) or an object's members (NodeMember).
template <class Yield>
class Walk {
 public:
  using value_type = Yield;
  using difference_type = std::ptrdiff_t;
  Yield operator*() const;
  Walk& operator++();
  bool operator==(const Walk&) const = default;
  // A member's key alone, without making a node of its value.
  std::string_view key() const;

 private:
  friend class json::Node;
  Place at_{};
};
}  // namespace detail

class NodeItems {
 public:
  using iterator = detail::Walk<Node>;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  iterator begin() const { return begin_; }
  iterator end() const { return end_; }
  Node front() const;
  Node operator[](std::size_t i) const;
  // The items after the first.
  NodeItems rest() const;

 private:
  friend class Node;
  iterator begin_, end_;
  std::size_t size_ = 0;
};

class NodeMembers {
 public:
  using iterator = detail::Walk<NodeMember>;
  iterator begin() const { return begin_; }
  iterator end() const { return end_; }

 private:
  friend class Node;
  iterator begin_, end_;
};

class Node {
 public:
  Value::Type type = Value::Type::Null;
  // Only the member that `type` names holds a value: a node is made for
  // every value a reader visits, so it is kept to the size of its largest
  // member rather than of all of them.
  union {
    std::uint64_t unsigned_;
    bool boolean;
    std::int64_t integer;
    double floating;
    std::string_view string;
    NodeItems items;
    NodeMembers members;
  };

  Node() : unsigned_(0) {}

  bool is_null() const { return type == Value::Type::Null; }
  bool is_string() const { return type == Value::Type::String; }
  bool is_array() const { return type == Value::Type::Array; }
  bool is_object() const { return type == Value::Type::Object; }

  // The same value as a tree, for readers that take only a Value.
  Value to_value() const;
  operator Value() const { return to_value(); }  // NOLINT: the fallback is meant to be silent

 private:
  friend class detail::Walk<Node>;
  friend class detail::Walk<NodeMember>;
  friend class Document;
  static Node at(const detail::Place& element);
};

struct NodeMember {
  std::string_view key;
  Node value;
};

template <>
Node detail::Walk<Node>::operator*() const;
template <>
detail::Walk<Node>& detail::Walk<Node>::operator++();
template <>
NodeMember detail::Walk<NodeMember>::operator*() const;
template <>
detail::Walk<NodeMember>& detail::Walk<NodeMember>::operator++();
template <>
std::string_view detail::Walk<NodeMember>::key() const;

inline Node NodeItems::front() const { return *begin_; }
inline Node NodeItems::operator[](std::size_t i) const {
  iterator it = begin_;
  while (i-- > 0) ++it;
  return *it;
}
inline NodeItems NodeItems::rest() const {
  NodeItems r = *this;
  if (size_ > 0) {
    ++r.begin_;
    --r.size_;
  }
  return r;
}

// One parsed document, on the fast road only: a text that road does not
// read has no root, and its reading (and the reason it was refused) belongs
// to `parse`. Nodes are valid while the document lives.
class Document {
 public:
  explicit Document(std::string_view text);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const Node* root() const { return root_ ? &*root_ : nullptr; }

 private:
  struct Parser;
  std::unique_ptr<Parser> own_;  // only when this thread's parser is already in use
  bool leased_ = false;
  std::optional<Node> root_;
};

}  // namespace orvn::json
