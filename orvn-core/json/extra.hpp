// Record shapes beyond plain structs and tagged unions.
#pragma once

#include <array>
#include <tuple>

#include "json/codec.hpp"

namespace orvn::json {

// "a tuple of size N", as a constant that an optional's codec can reuse.
template <std::size_t N>
requires(N < 10) struct TupleExpected {
  static constexpr std::string_view prefix = "a tuple of size ";
  static constexpr auto chars = [] {
    std::array<char, prefix.size() + 1> a{};
    for (std::size_t i = 0; i < prefix.size(); ++i) a[i] = prefix[i];
    a[prefix.size()] = static_cast<char>('0' + N);
    return a;
  }();
  static constexpr std::string_view text{chars.data(), chars.size()};
};

// A record whose JSON form is an array of exactly its values, without keys
// (a registry entry's file triple). Derived supplies `members`, a tuple of
// member pointers in array order.
template <class T, class Derived>
struct TupleCodec {
  static constexpr std::size_t size = std::tuple_size_v<decltype(Derived::members)>;
  static constexpr std::string_view expected = TupleExpected<size>::text;

  template <ValueRef V>
  static Read<T> read(V&& v) {
    if (!v.is_array()) return invalid_type(v, expected);
    if (v.items.size() < size) return invalid_length(v.items.size(), expected);
    if (v.items.size() > size) return too_long(v.items.size(), size);
    T out{};
    std::expected<void, std::string> status;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((status = read_member(out, std::get<I>(Derived::members), pass_on<V>(v.items[I])),
              !status) ||
             ...);
    }
    (std::make_index_sequence<size>{});
    if (!status) return std::unexpected(std::move(status.error()));
    return out;
  }

  static Out write(const T& x) {
    Out a = Out::array();
    std::apply(
        [&](auto... m) {
          (a.push_back(Codec<std::remove_cvref_t<decltype(x.*m)>>::write(x.*m)), ...);
        },
        Derived::members);
    return a;
  }

 private:
  template <class M, ValueRef V>
  static std::expected<void, std::string> read_member(T& out, M T::*member, V&& v) {
    return read_over(out.*member, std::forward<V>(v));
  }
};

}  // namespace orvn::json
