// Records as JSON objects with a field table:
//
//   template <> struct Codec<UserRepo> : StructCodec<UserRepo, Codec<UserRepo>> {
//     static constexpr std::string_view expected = "struct UserRepo";
//     static constexpr auto fields = std::tuple{field("name", &UserRepo::name),
//                                               field("url", &UserRepo::url)};
//   };
//
// A `field` must be present (an std::optional one may be left out of the
// object form and reads as absent); a `defaulted` field left out keeps the
// value that a default-constructed record has. Records are written with
// every key, in table order, absent optionals as null.
//
// Tagged unions (`Step` by "op", `UndoInfo` by "undo") are std::variants of
// such records, each alternative's codec also naming its `tag` text; see
// TaggedCodec below.
#pragma once

#include <concepts>
#include <functional>
#include <optional>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <tuple>
#include <variant>

#include <fmt/format.h>

#include "json/codec.hpp"

namespace orvn::json {

enum class Need { Required, Default };

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  Need need;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return {key, member, Need::Required};
}
template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*member) {
  return {key, member, Need::Default};
}

template <class M>
constexpr bool is_optional_v = false;
template <class M>
constexpr bool is_optional_v<std::optional<M>> = true;

namespace detail {

template <class T, class M>
bool may_be_left_out_of_object(const Field<T, M>& f) {
  return f.need == Need::Default || is_optional_v<M>;
}

template <class T, class M, ValueRef V>
std::expected<void, std::string> read_into(T& out, const Field<T, M>& f, V&& v) {
  return read_over(out.*(f.member), std::forward<V>(v));
}

// The position of the field named `key` in `keys`, or N when none is. The
// search starts at `from`: members mostly come in table order, so the field
// after the last one found is usually the one.
template <std::size_t N>
std::size_t field_index(const std::array<std::string_view, N>& keys, std::string_view key,
                        std::size_t from) {
  for (std::size_t k = 0; k < N; ++k) {
    std::size_t i = from + k;
    if (i >= N) i -= N;
    if (keys[i] == key) return i;
  }
  return N;
}

}  // namespace detail

// Reads the object form's members into `out`. Members whose key is `skip`
// (a union's tag) or unknown are passed over with their values. V tells
// whether the members' values may be taken (see ValueRef).
template <class V = const Value&, class T, class Members, class Fields>
std::expected<void, std::string> read_members(T& out, Members&& members, const Fields& fields,
                                              std::string_view skip = {}) {
  constexpr std::size_t n = std::tuple_size_v<Fields>;
  const auto keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, n>{f.key...}; }, fields);
  std::array<bool, n> seen{};
  std::size_t next = 0;
  for (auto&& m : members) {
    if (!skip.empty() && m.key == skip) continue;
    const std::size_t at = detail::field_index(keys, m.key, next);
    if (at == n) continue;
    if (seen[at]) return duplicate_field(m.key);
    seen[at] = true;
    next = at + 1;
    std::expected<void, std::string> status;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      // A record without fields never gets here, but still makes this.
      [[maybe_unused]] const auto read = [&](const auto& f) {
        if (auto r = detail::read_into(out, f, pass_on<V>(m.value)); !r) status = std::move(r);
      };
      (void)((I == at ? (read(std::get<I>(fields)), true) : false) || ...);
    }(std::make_index_sequence<n>{});
    if (!status) return status;
  }
  std::expected<void, std::string> status;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((!seen[I] && !detail::may_be_left_out_of_object(std::get<I>(fields))
                ? (status = missing_field(std::get<I>(fields).key), true)
                : false) ||
           ...);
  }(std::make_index_sequence<n>{});
  return status;
}

// Reads the array form: the values in table order. Trailing defaulted fields
// may be left out; `short_expected` names the record when too few are given,
// and the number in that message is the position of the first field that
// had no value and no default (a defaulted field before it does not count
// as missing).
template <class V = const Value&, class T, class Items, class Fields>
std::expected<void, std::string> read_items(T& out, Items&& items, const Fields& fields,
                                            std::string_view short_expected) {
  constexpr std::size_t n = std::tuple_size_v<Fields>;
  if (items.size() > n) return too_long(items.size(), n);
  std::expected<void, std::string> status;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((I < items.size()
                ? (status = detail::read_into(out, std::get<I>(fields), pass_on<V>(items[I])), !status)
                : (std::get<I>(fields).need != Need::Default
                       ? (status = invalid_length(I, short_expected), true)
                       : false)) ||
           ...);
  }(std::make_index_sequence<n>{});
  return status;
}

template <class T, class Fields>
void write_fields(Out& o, const T& x, const Fields& fields) {
  std::apply(
      [&](const auto&... f) {
        ((o[std::string(f.key)] =
              Codec<std::remove_cvref_t<decltype(x.*(f.member))>>::write(x.*(f.member))),
         ...);
      },
      fields);
}

// Codec of a plain record; Derived supplies `expected` and `fields`.
template <class T, class Derived>
struct StructCodec {
  template <ValueRef V>
  static Read<T> read(V&& v) {
    return read_whole<T>([&](T& out) { return read_fields(out, std::forward<V>(v)); });
  }
  // Reads into `out`, which holds T{} (see read_over).
  template <ValueRef V>
  static std::expected<void, std::string> read_fields(T& out, V&& v) {
    constexpr std::size_t n = std::tuple_size_v<decltype(Derived::fields)>;
    if (v.is_object()) return read_members<V>(out, v.members, Derived::fields);
    if (v.is_array()) {
      return read_items<V>(out, v.items, Derived::fields, with_elements(Derived::expected, n));
    }
    return invalid_type(v, Derived::expected);
  }
  static Out write(const T& x) {
    Out o = Out::object();
    write_fields(o, x, Derived::fields);
    return o;
  }
};

// --- text, written straight out ----------------------------------------------

template <class T>
void append_json(std::string& out, const T& x, Layout at);

namespace detail {

template <class T>
constexpr bool is_vector_v = false;
template <class T>
constexpr bool is_vector_v<std::vector<T>> = true;

template <class T>
constexpr bool is_text_map_v = false;
template <class T>
constexpr bool is_text_map_v<std::map<std::string, T>> = true;

template <class T>
constexpr bool is_variant_v = false;
template <class... A>
constexpr bool is_variant_v<std::variant<A...>> = true;

template <class T>
concept PlainRecord = std::derived_from<Codec<T>, StructCodec<T, Codec<T>>>;

template <class T>
concept TaggedUnion = is_variant_v<T> && requires { Codec<T>::tag_key; };

template <class T>
concept TextEnum = std::is_enum_v<T> && requires(T e) {
  { Codec<T>::text(e) } -> std::convertible_to<std::string_view>;
};

template <class Fields>
constexpr bool plain_keys(const Fields& fields) {
  return std::apply([](const auto&... f) { return (is_plain_key(f.key) && ...); }, fields);
}

// A record's fields as members of the object that `members` has open.
template <class T, class Fields>
void append_fields(std::string& out, Brackets& members, const T& x, const Fields& fields) {
  std::apply(
      [&](const auto&... f) { (append_json(out, x.*(f.member), members.plain_key(f.key)), ...); },
      fields);
}

}  // namespace detail

// The text that writing Codec<T>::write(x) as a tree gives, without building
// the tree: records, unions, lists, maps, optionals, texts, numbers and
// enumerations are written as they are visited; any other type goes through
// its tree.
template <class T>
void append_json(std::string& out, const T& x, Layout at) {
  if constexpr (std::is_same_v<T, std::string>) {
    append_compact_string(out, x);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += x ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
    fmt::format_to(std::back_inserter(out), "{}", x);
  } else if constexpr (detail::TextEnum<T>) {
    append_compact_string(out, Codec<T>::text(x));
  } else if constexpr (is_optional_v<T>) {
    if (x) append_json(out, *x, at);
    else out += "null";
  } else if constexpr (detail::is_vector_v<T>) {
    Brackets items(out, at, '[', ']');
    for (const auto& item : x) append_json(out, item, items.item());
    items.close();
  } else if constexpr (detail::is_text_map_v<T>) {
    Brackets members(out, at, '{', '}');
    for (const auto& [key, value] : x) append_json(out, value, members.key(key));
    members.close();
  } else if constexpr (detail::PlainRecord<T>) {
    static_assert(detail::plain_keys(Codec<T>::fields), "a field name that needs escaping");
    Brackets members(out, at, '{', '}');
    detail::append_fields(out, members, x, Codec<T>::fields);
    members.close();
  } else if constexpr (detail::TaggedUnion<T>) {
    std::visit(
        [&](const auto& alt) {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          static_assert(is_plain_key(Codec<T>::tag_key) && detail::plain_keys(Codec<Alt>::fields),
                        "a field name that needs escaping");
          Brackets members(out, at, '{', '}');
          members.plain_key(Codec<T>::tag_key);  // the tag first, as the tree has it
          append_compact_string(out, Codec<Alt>::tag);
          detail::append_fields(out, members, alt, Codec<Alt>::fields);
          members.close();
        },
        x);
  } else {
    append_tree(out, Codec<T>::write(x), at);
  }
}

template <class T>
std::string to_compact(const T& x) {
  std::string out;
  append_json(out, x, {});
  return out;
}

template <class T>
std::string to_pretty(const T& x) {
  std::string out;
  append_json(out, x, {2, 0});
  return out;
}

// Codec of a union tagged by one member. Derived supplies `expected` (for
// example "internally tagged enum Step") and `tag_key` ("op"); every
// alternative A has a Codec<A> with `tag` (its tag text), `expected` (for
// example "struct variant Step::Download") and `fields`.
template <class Variant, class Derived>
struct TaggedCodec;

namespace detail {
// The key of the member at `at`: a document's member is not made whole
// just to read its key.
inline std::string_view key_of(const Walk<NodeMember>& at) { return at.key(); }
template <class Iterator>
std::string_view key_of(const Iterator& at) {
  return at->key;
}

// The values of an array form after its tag.
inline NodeItems rest_of(const NodeItems& items) { return items.rest(); }
template <class Items>
auto rest_of(Items& items) {
  return std::span(items).subspan(1);
}
}  // namespace detail

template <class... A, class Derived>
struct TaggedCodec<std::variant<A...>, Derived> {
  using V = std::variant<A...>;
  static constexpr std::array<std::string_view, sizeof...(A)> tags{Codec<A>::tag...};

  template <ValueRef Ref>
  static Read<V> read(Ref&& v) {
    // The tag, found before any value is taken: a pointer into a tree, or a
    // node of a document.
    std::optional<std::conditional_t<std::same_as<std::remove_cvref_t<Ref>, Node>, Node,
                                     std::reference_wrapper<const Value>>>
        tag;
    if (v.is_object()) {
      for (auto at = v.members.begin(); at != v.members.end(); ++at) {
        if (detail::key_of(at) != Derived::tag_key) continue;
        if (tag) return duplicate_field(Derived::tag_key);
        tag.emplace((*at).value);
      }
    } else if (v.is_array()) {
      if (!v.items.empty()) tag.emplace(v.items.front());
    } else {
      return invalid_type(v, Derived::expected);
    }
    if (!tag) return missing_field(Derived::tag_key);
    const auto& tag_value = static_cast<const std::remove_cvref_t<Ref>&>(*tag);
    if (!tag_value.is_string()) return invalid_type(tag_value, "variant identifier");
    const std::string_view tag_text = tag_value.string;
    using Whole = std::remove_reference_t<Ref>;
    static constexpr std::array<Read<V> (*)(Whole&), sizeof...(A)> readers{
        &read_alternative<A, Ref, Whole>...};
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (tags[i] == tag_text) return readers[i](v);
    }
    return unknown_variant(tag_text, tags);
  }

  static Out write(const V& x) {
    return std::visit(
        [](const auto& alt) {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          Out o = Out::object();
          o[std::string(Derived::tag_key)] = std::string(Codec<Alt>::tag);
          write_fields(o, alt, Codec<Alt>::fields);
          return o;
        },
        x);
  }

 private:
  // The tag is skipped in the object form and left out of the array form's
  // values, so taking the other values leaves it whole. The alternative is
  // read where the result holds it rather than moved there.
  template <class Alt, class Ref, class Whole>
  static Read<V> read_alternative(Whole& v) {
    Read<V> result(std::in_place, std::in_place_type<Alt>);
    Alt& out = std::get<Alt>(*result);
    constexpr std::size_t n = std::tuple_size_v<decltype(Codec<Alt>::fields)>;
    auto status = v.is_object()
                      ? read_members<Ref>(out, v.members, Codec<Alt>::fields, Derived::tag_key)
                      : read_items<Ref>(out, detail::rest_of(v.items), Codec<Alt>::fields,
                                        with_elements(Codec<Alt>::expected, n));
    if (!status) result = std::unexpected(std::move(status.error()));
    return result;
  }
};

}  // namespace orvn::json
