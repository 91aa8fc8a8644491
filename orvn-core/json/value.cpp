#include "json/value.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <nlohmann/json.hpp>
#include <simdjson.h>

namespace orvn::json {
namespace {

// Builds a Value tree from nlohmann's SAX events, which report every key
// (repeats included) and keep integers and floats apart.
class Builder {
 public:
  using number_integer_t = std::int64_t;
  using number_unsigned_t = std::uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return put(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.type = Value::Type::Bool;
    v.boolean = b;
    return put(std::move(v));
  }
  bool number_integer(std::int64_t i) {
    Value v;
    if (i >= 0) {
      v.type = Value::Type::Uint;
      v.unsigned_ = static_cast<std::uint64_t>(i);
    } else {
      v.type = Value::Type::Int;
      v.integer = i;
    }
    return put(std::move(v));
  }
  bool number_unsigned(std::uint64_t u) {
    Value v;
    v.type = Value::Type::Uint;
    v.unsigned_ = u;
    return put(std::move(v));
  }
  bool number_float(double f, const std::string&) {
    Value v;
    v.type = Value::Type::Float;
    v.floating = f;
    return put(std::move(v));
  }
  bool string(std::string& s) {
    Value v;
    v.type = Value::Type::String;
    v.string = std::move(s);
    return put(std::move(v));
  }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Value::Type::Object); }
  bool key(std::string& k) {
    pending_key_.push_back(std::move(k));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Type::Array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] parse error at ..." preamble.
    if (auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
    error_ = fmt::format("{} (byte {})", what, position);
    return false;
  }

  std::expected<Value, std::string> finish() && {
    if (!error_.empty()) return std::unexpected(error_);
    return std::move(root_);
  }

 private:
  bool open(Value::Type type) {
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    Value v;
    v.type = type;
    stack_.push_back(std::move(v));
    return true;
  }
  bool close() {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(done));
  }
  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& parent = stack_.back();
    if (parent.type == Value::Type::Array) {
      parent.items.push_back(std::move(v));
    } else {
      parent.members.push_back(Member{std::move(pending_key_.back()), std::move(v)});
      pending_key_.pop_back();
    }
    return true;
  }

  std::vector<Value> stack_;
  std::vector<std::string> pending_key_;
  Value root_;
  std::string error_;
};

std::string quote_debug(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string float_text(double f) {
  std::string s = fmt::format("{}", f);
  if (std::isfinite(f) && s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// A Place holds one of the parser's handles (an element or an iterator),
// which are plain pairs of document and position.
template <class Handle>
detail::Place place_of(const Handle& h) {
  return std::bit_cast<detail::Place>(h);
}
template <class Handle>
Handle handle_at(const detail::Place& p) {
  return std::bit_cast<Handle>(p);
}

simdjson::dom::element element_at(const detail::Place& p) {
  return handle_at<simdjson::dom::element>(p);
}

// The fast road for well-formed text. simdjson refuses everything the
// reader below refuses (and some things it takes, such as integers beyond
// 64 bits, or an object at the deepest level). Whatever this road does not
// take goes to the reader below, whose messages are the rule.
std::optional<Value> parse_well_formed(std::string_view text) {
  const Document document(text);
  if (const Node* root = document.root()) return root->to_value();
  return std::nullopt;
}

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) {
  if (auto value = parse_well_formed(text)) return std::move(*value);
  return parse_with_messages(text);
}

std::expected<Value, std::string> parse_with_messages(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string("expected value, found a byte-order mark (byte 0)"));
  }
  Builder builder;
  nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  auto value = std::move(builder).finish();
  // The library takes a NUL byte between tokens for the end of the input (and
  // refuses one inside a string), so a value that read whole and a NUL in the
  // text mean the NUL and what follows it are text after the value.
  if (const std::size_t nul = text.find('\0'); value && nul != text.npos) {
    const std::string_view before = text.substr(0, nul);
    const std::size_t line_start = before.rfind('\n') + 1;  // 0 when there is none
    return std::unexpected(fmt::format(
        "parse error at line {}, column {}: syntax error while parsing value - unexpected NUL "
        "byte; expected end of input (byte {})",
        std::ranges::count(before, '\n') + 1, nul - line_start + 1, nul + 1));
  }
  return value;
}

// --- Node and Document --------------------------------------------------------

namespace {

// A parser refuses nesting deeper than ours, so nothing it takes is deeper
// than the reader below allows (it refuses some objects at the deepest level
// that the reader takes; those take the slower road).
std::unique_ptr<simdjson::dom::parser> new_parser() {
  auto parser = std::make_unique<simdjson::dom::parser>();
  if (parser->allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, kMaxDepth) != simdjson::SUCCESS) {
    return nullptr;
  }
  return parser;
}

// The parser keeps its buffers from one document to the next; a fresh one
// maps, faults in and unmaps buffers of several times the text's size each
// time. One per thread, lent to one document at a time. After a text larger
// than kKeptCapacity its buffers are given back, so a thread that once read
// a large store does not hold that memory for the rest of its life.
constexpr std::size_t kKeptCapacity = std::size_t{8} << 20;

struct ThreadParser {
  std::unique_ptr<simdjson::dom::parser> parser = new_parser();
  bool lent = false;
};

ThreadParser& thread_parser() {
  thread_local ThreadParser mine;
  return mine;
}

}  // namespace

struct Document::Parser {
  std::unique_ptr<simdjson::dom::parser> parser = new_parser();
};

Document::Document(std::string_view text) {
  ThreadParser& mine = thread_parser();
  simdjson::dom::parser* parser = nullptr;
  if (!mine.lent) {
    mine.lent = leased_ = true;
    parser = mine.parser.get();
  } else {
    own_ = std::make_unique<Parser>();
    parser = own_->parser.get();
  }
  simdjson::dom::element root;
  if (parser && parser->parse(text.data(), text.size()).get(root) == simdjson::SUCCESS) {
    root_ = Node::at(place_of(root));
  }
}

Document::~Document() {
  if (!leased_) return;
  ThreadParser& mine = thread_parser();
  mine.lent = false;
  if (mine.parser && mine.parser->capacity() > kKeptCapacity) mine.parser = new_parser();
}

Node Node::at(const detail::Place& place) {
  using simdjson::dom::element_type;
  const simdjson::dom::element e = element_at(place);
  Node n;
  switch (e.type()) {
    case element_type::NULL_VALUE: break;
    case element_type::BOOL:
      n.type = Value::Type::Bool;
      n.boolean = e.get_bool().value_unsafe();
      break;
    case element_type::INT64:
      if (const std::int64_t i = e.get_int64().value_unsafe(); i >= 0) {
        n.type = Value::Type::Uint;
        n.unsigned_ = static_cast<std::uint64_t>(i);
      } else {
        n.type = Value::Type::Int;
        n.integer = i;
      }
      break;
    case element_type::UINT64:
      n.type = Value::Type::Uint;
      n.unsigned_ = e.get_uint64().value_unsafe();
      break;
    case element_type::DOUBLE:
      n.type = Value::Type::Float;
      n.floating = e.get_double().value_unsafe();
      break;
    case element_type::STRING:
      n.type = Value::Type::String;
      n.string = e.get_string().value_unsafe();
      break;
    case element_type::ARRAY: {
      n.type = Value::Type::Array;
      const simdjson::dom::array items = e.get_array().value_unsafe();
      n.items.begin_.at_ = place_of(items.begin());
      n.items.end_.at_ = place_of(items.end());
      n.items.size_ = items.size();
      break;
    }
    case element_type::OBJECT: {
      n.type = Value::Type::Object;
      const simdjson::dom::object members = e.get_object().value_unsafe();
      n.members.begin_.at_ = place_of(members.begin());
      n.members.end_.at_ = place_of(members.end());
      break;
    }
  }
  return n;
}

Value Node::to_value() const {
  Value v;
  v.type = type;
  switch (type) {
    case Value::Type::Null: break;
    case Value::Type::Bool: v.boolean = boolean; break;
    case Value::Type::Int: v.integer = integer; break;
    case Value::Type::Uint: v.unsigned_ = unsigned_; break;
    case Value::Type::Float: v.floating = floating; break;
    case Value::Type::String: v.string = string; break;
    case Value::Type::Array:
      v.items.reserve(items.size());
      for (const Node item : items) v.items.push_back(item.to_value());
      break;
    case Value::Type::Object:
      for (const NodeMember m : members) {
        v.members.push_back(Member{std::string(m.key), m.value.to_value()});
      }
      break;
  }
  return v;
}

template <>
Node detail::Walk<Node>::operator*() const {
  return Node::at(place_of(*handle_at<simdjson::dom::array::iterator>(at_)));
}

template <>
detail::Walk<Node>& detail::Walk<Node>::operator++() {
  auto it = handle_at<simdjson::dom::array::iterator>(at_);
  at_ = place_of(++it);
  return *this;
}

template <>
NodeMember detail::Walk<NodeMember>::operator*() const {
  const auto it = handle_at<simdjson::dom::object::iterator>(at_);
  return {it.key(), Node::at(place_of(it.value()))};
}

template <>
std::string_view detail::Walk<NodeMember>::key() const {
  return handle_at<simdjson::dom::object::iterator>(at_).key();
}

template <>
detail::Walk<NodeMember>& detail::Walk<NodeMember>::operator++() {
  auto it = handle_at<simdjson::dom::object::iterator>(at_);
  at_ = place_of(++it);
  return *this;
}

std::string describe(const Value& v) {
  switch (v.type) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return fmt::format("boolean `{}`", v.boolean);
    case Value::Type::Int: return fmt::format("integer `{}`", v.integer);
    case Value::Type::Uint: return fmt::format("integer `{}`", v.unsigned_);
    case Value::Type::Float: return fmt::format("floating point `{}`", float_text(v.floating));
    case Value::Type::String: return "string " + quote_debug(v.string);
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  return "value";
}

}  // namespace orvn::json
