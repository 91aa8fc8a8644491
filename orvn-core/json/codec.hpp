// Record codecs: each record type gets a Codec<T> with
//   static constexpr std::string_view expected;        // how a type error names it
//   static Read<T> read(const Value&);
//   static Out write(const T&);
// Plain types are covered here; records declare a field table and derive
// from StructCodec (see record.hpp). Readers follow one set of rules for every
// record: exact key match, unknown keys skipped, a known key twice refused,
// array forms in declaration order, integers only within their range.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/value.hpp"

namespace orvn::json {

using Out = nlohmann::ordered_json;
template <class T>
using Read = std::expected<T, std::string>;

template <class T>
struct Codec;

// --- reader messages --------------------------------------------------------

inline std::unexpected<std::string> invalid_type(const Value& v, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}
inline std::unexpected<std::string> invalid_value(const Value& v, std::string_view expected) {
  return std::unexpected(fmt::format("invalid value: {}, expected {}", describe(v), expected));
}
inline std::unexpected<std::string> invalid_length(std::size_t found, std::string_view expected) {
  return std::unexpected(fmt::format("invalid length {}, expected {}", found, expected));
}
// An array form with more values than the record has fields.
inline std::unexpected<std::string> too_long(std::size_t found, std::size_t fields) {
  return std::unexpected(fmt::format("invalid length {}, expected {} element{} in sequence", found,
                                     fields, fields == 1 ? "" : "s"));
}
inline std::unexpected<std::string> missing_field(std::string_view key) {
  return std::unexpected(fmt::format("missing field `{}`", key));
}
inline std::unexpected<std::string> duplicate_field(std::string_view key) {
  return std::unexpected(fmt::format("duplicate field `{}`", key));
}
template <std::size_t N>
std::unexpected<std::string> unknown_variant(std::string_view got,
                                             const std::array<std::string_view, N>& names) {
  std::string list;
  for (std::size_t i = 0; i < N; ++i) list += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", got, list));
}
// "struct X with 3 elements", "struct X with 1 element"
inline std::string with_elements(std::string_view name, std::size_t n) {
  return fmt::format("{} with {} element{}", name, n, n == 1 ? "" : "s");
}

// --- what a reader reads -----------------------------------------------------

// A reader is given `const Value&`, or `Value&&` when the tree is its own and
// it may take the texts out of it rather than copy them, or a Node of a
// parsed document, which it reads in place.
template <class V>
concept ValueRef = std::same_as<std::remove_cvref_t<V>, Value> || std::same_as<std::remove_cvref_t<V>, Node>;

// A part of a value given as V, to be passed on the same way.
template <class V, class Part>
constexpr decltype(auto) pass_on(Part&& part) {
  if constexpr (std::is_lvalue_reference_v<V> || std::is_const_v<std::remove_reference_t<V>>) {
    return std::as_const(part);
  } else {
    return std::move(part);
  }
}

// A text of a value given as V, assigned to `out`: taken out of a tree that
// is the reader's own, else copied into the storage `out` already has.
template <class V>
void assign_text(std::string& out, V&& v) {
  if constexpr (std::same_as<std::remove_cvref_t<V>, Node>) {
    out.assign(v.string);
  } else {
    out = pass_on<V>(v.string);
  }
}

// Reading in place, so that a value is not moved once for every level it is
// passed up through. A codec may have `read_in(T& out, v)`, which replaces
// whatever `out` held (a text is assigned, an optional emplaced), or
// `read_fields(T& out, v)`, which expects `out` to hold T{} (a record, whose
// defaulted fields keep what they hold). Without them a value is read and
// moved in.
template <class T, ValueRef V>
std::expected<void, std::string> read_over(T& target, V&& v) {
  if constexpr (requires { Codec<T>::read_in(target, std::forward<V>(v)); }) {
    return Codec<T>::read_in(target, std::forward<V>(v));
  } else {
    auto r = Codec<T>::read(std::forward<V>(v));
    if (!r) return std::unexpected(std::move(r.error()));
    target = std::move(*r);
    return {};
  }
}

// The same into `fresh`, which holds a value-initialized T (a new item of a
// list, a new optional's value).
template <class T, ValueRef V>
std::expected<void, std::string> read_fresh(T& fresh, V&& v) {
  if constexpr (requires { Codec<T>::read_fields(fresh, std::forward<V>(v)); }) {
    return Codec<T>::read_fields(fresh, std::forward<V>(v));
  } else {
    return read_over(fresh, std::forward<V>(v));
  }
}

// A codec's `read` made of its reading in place: `fill(out)` reads into a
// value-initialized T.
template <class T, class Fill>
Read<T> read_whole(Fill&& fill) {
  Read<T> out(std::in_place);
  if (auto status = fill(*out); !status) out = std::unexpected(std::move(status.error()));
  return out;
}

// --- entry points -----------------------------------------------------------

template <class T>
Read<T> read_value(const Value& v) {
  return Codec<T>::read(v);
}
template <class T>
Out write_value(const T& x) {
  return Codec<T>::write(x);
}

// Parses `text` and reads it as a T: straight from the parsed document when
// it reads, else through the tree, whose reading gives the refusal.
template <class T>
Read<T> from_text(std::string_view text) {
  {
    const Document document(text);
    if (const Node* root = document.root()) {
      if (auto r = Codec<T>::read(*root)) return r;
    }
  }
  auto v = parse(text);
  if (!v) return std::unexpected(std::move(v.error()));
  return Codec<T>::read(std::move(*v));
}

// Stored files: two-space indent, one member per line, no final line break.
// Invalid UTF-8 in a text is written as U+FFFD rather than failing.
std::string dump_pretty(const Out& j);
std::string dump_compact(const Out& j);
// to_pretty and to_compact, which write records straight into the text, are in record.hpp.

// Where a value goes in the text being written: its nesting depth, and the
// spaces per level of the pretty form (kCompact for the compact one).
inline constexpr int kCompact = -1;
struct Layout {
  int indent = kCompact;
  int depth = 0;
  Layout inner() const { return {indent, depth + 1}; }
};

// Writes the brackets and separators of one array or object as the library
// does: nothing between the brackets when it is empty, else in the pretty
// form one item a line. Call item() before writing each item (and a
// member's key), then close().
class Brackets {
 public:
  Brackets(std::string& out, Layout at, char open, char close)
      : out_(out), at_(at), close_(close) {
    out_ += open;
  }
  Layout item() {
    if (!empty_) out_ += ',';
    empty_ = false;
    new_line(at_.depth + 1);
    return at_.inner();
  }
  // A member's key and the colon after it; gives the layout of its value.
  Layout key(std::string_view key);
  // The same for a key known to need no escape (see is_plain_key), as a
  // record's field names are: written with its quotes and colon at once.
  Layout plain_key(std::string_view key);
  void close() {
    if (!empty_) new_line(at_.depth);
    out_ += close_;
  }

 private:
  void new_line(int depth) {
    if (at_.indent == kCompact) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(at_.indent) * static_cast<std::size_t>(depth), ' ');
  }

  std::string& out_;
  Layout at_;
  char close_;
  bool empty_ = true;
};

// ASCII with nothing to escape: the writer gives it as it stands, in quotes.
constexpr bool is_plain_key(std::string_view key) {
  for (const char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

// A text as the writer gives it, appended to `out`.
void append_compact_string(std::string& out, std::string_view text);

// A tree as the writer gives it at `at`, appended to `out`.
void append_tree(std::string& out, const Out& j, Layout at);

// --- plain types ------------------------------------------------------------

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected = "a string";
  template <ValueRef V>
  static Read<std::string> read(V&& v) {
    return read_whole<std::string>(
        [&](std::string& out) { return read_in(out, std::forward<V>(v)); });
  }
  template <ValueRef V>
  static std::expected<void, std::string> read_in(std::string& out, V&& v) {
    if (!v.is_string()) return invalid_type(v, expected);
    assign_text(out, std::forward<V>(v));
    return {};
  }
  static Out write(const std::string& s) { return s; }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expected = "a boolean";
  template <ValueRef V>
  static Read<bool> read(const V& v) {
    if (v.type != Value::Type::Bool) return invalid_type(v, expected);
    return v.boolean;
  }
  static Out write(bool b) { return b; }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::same_as<T, std::uint8_t>) return "u8";
  else if constexpr (std::same_as<T, std::uint16_t>) return "u16";
  else if constexpr (std::same_as<T, std::uint32_t>) return "u32";
  else if constexpr (std::same_as<T, std::uint64_t>) return "u64";
  else if constexpr (std::same_as<T, std::int32_t>) return "i32";
  else if constexpr (std::same_as<T, std::int64_t>) return "i64";
}

// Integers: a JSON integer within the type's range. A fraction or an exponent
// makes a float, which is a type error even when its value is whole.
template <class T>
  requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
struct Codec<T> {
  static constexpr std::string_view expected = integer_name<T>();
  template <ValueRef V>
  static Read<T> read(const V& v) {
    using L = std::numeric_limits<T>;
    if (v.type == Value::Type::Uint) {
      if (v.unsigned_ > static_cast<std::uint64_t>(L::max())) return invalid_value(v, expected);
      return static_cast<T>(v.unsigned_);
    }
    if (v.type == Value::Type::Int) {
      if constexpr (std::is_unsigned_v<T>) {
        return invalid_value(v, expected);
      } else {
        if (v.integer < static_cast<std::int64_t>(L::min())) return invalid_value(v, expected);
        return static_cast<T>(v.integer);
      }
    }
    return invalid_type(v, expected);
  }
  static Out write(T x) { return x; }
};

template <>
struct Codec<double> {
  static constexpr std::string_view expected = "f64";
  template <ValueRef V>
  static Read<double> read(const V& v) {
    switch (v.type) {
      case Value::Type::Float: return v.floating;
      case Value::Type::Uint: return static_cast<double>(v.unsigned_);
      case Value::Type::Int: return static_cast<double>(v.integer);
      default: return invalid_type(v, expected);
    }
  }
  static Out write(double x) { return x; }
};

// An optional value: null reads as absent; a struct field of this type may
// also be left out of the object form.
template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view expected = Codec<T>::expected;
  template <ValueRef V>
  static Read<std::optional<T>> read(V&& v) {
    return read_whole<std::optional<T>>(
        [&](std::optional<T>& out) { return read_in(out, std::forward<V>(v)); });
  }
  template <ValueRef V>
  static std::expected<void, std::string> read_in(std::optional<T>& out, V&& v) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    return read_fresh(out.emplace(), std::forward<V>(v));
  }
  static Out write(const std::optional<T>& x) { return x ? Codec<T>::write(*x) : Out(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expected = "a sequence";
  template <ValueRef V>
  static Read<std::vector<T>> read(V&& v) {
    if (!v.is_array()) return invalid_type(v, expected);
    std::vector<T> out;
    out.reserve(v.items.size());
    for (auto&& item : v.items) {
      if (auto status = read_fresh(out.emplace_back(), pass_on<V>(item)); !status) {
        return std::unexpected(std::move(status.error()));
      }
    }
    return out;
  }
  static Out write(const std::vector<T>& xs) {
    Out a = Out::array();
    for (const T& x : xs) a.push_back(Codec<T>::write(x));
    return a;
  }
};

// Maps keep their keys in ascending byte order; a key given twice keeps its later value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr std::string_view expected = "a map";
  template <ValueRef V>
  static Read<std::map<std::string, T>> read(V&& v) {
    if (!v.is_object()) return invalid_type(v, expected);
    std::map<std::string, T> out;
    for (auto&& m : v.members) {
      auto r = Codec<T>::read(pass_on<V>(m.value));
      if (!r) return std::unexpected(std::move(r.error()));
      out.insert_or_assign(std::string(m.key), std::move(*r));
    }
    return out;
  }
  static Out write(const std::map<std::string, T>& xs) {
    Out o = Out::object();
    // The keys are already sorted and unique: append rather than look each one up.
    auto& members = o.get_ref<Out::object_t&>();
    members.reserve(xs.size());
    for (const auto& [k, x] : xs) members.emplace_back(k, Codec<T>::write(x));
    return o;
  }
};

// A pair is a JSON array of exactly two values.
template <class A, class B>
struct Codec<std::pair<A, B>> {
  static constexpr std::string_view expected = "a tuple of size 2";
  template <ValueRef V>
  static Read<std::pair<A, B>> read(V&& v) {
    if (!v.is_array()) return invalid_type(v, expected);
    if (v.items.size() < 2) return invalid_length(v.items.size(), expected);
    if (v.items.size() > 2) return invalid_length(v.items.size(), "2 elements in sequence");
    auto a = Codec<A>::read(pass_on<V>(v.items[0]));
    if (!a) return std::unexpected(std::move(a.error()));
    auto b = Codec<B>::read(pass_on<V>(v.items[1]));
    if (!b) return std::unexpected(std::move(b.error()));
    return std::pair<A, B>(std::move(*a), std::move(*b));
  }
  static Out write(const std::pair<A, B>& p) {
    return Out::array({Codec<A>::write(p.first), Codec<B>::write(p.second)});
  }
};

// Any JSON value, held as a generic document whose object keys are sorted.
template <>
struct Codec<nlohmann::json> {
  static constexpr std::string_view expected = "any valid JSON value";
  static Read<nlohmann::json> read(const Value& v);
  static Read<nlohmann::json> read(const Node& v);
  static Out write(const nlohmann::json& j);
};

// --- enumerations written as one of a fixed set of texts --------------------

// Specialise with `static constexpr std::array<std::pair<E, std::string_view>, N> names`.
template <class E>
struct EnumNames;

template <class E>
  requires std::is_enum_v<E>
struct Codec<E> {
  static constexpr std::string_view expected = "variant identifier";
  static constexpr auto texts() {
    constexpr auto& n = EnumNames<E>::names;
    std::array<std::string_view, n.size()> t{};
    for (std::size_t i = 0; i < n.size(); ++i) t[i] = n[i].second;
    return t;
  }
  template <ValueRef V>
  static Read<E> read(const V& v) {
    if (!v.is_string()) return invalid_type(v, expected);
    for (const auto& [e, text] : EnumNames<E>::names) {
      if (v.string == text) return e;
    }
    return unknown_variant(v.string, texts());
  }
  static std::string_view text(E e) {
    for (const auto& [x, t] : EnumNames<E>::names) {
      if (x == e) return t;
    }
    return {};
  }
  static Out write(E e) { return std::string(text(e)); }
};

}  // namespace orvn::json
