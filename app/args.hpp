// Reading a command's arguments from its request, one parameter after the
// other, and the bridge's refusal when one cannot be read:
//
//   auto a = read_args(request, required<std::string>("key"), optional<bool>("force"));
//   if (!a) return;                 // the refusal has been answered
//   auto& [key, force] = *a;
//
// A required parameter refuses a missing key and null; an optional one
// reads both as absent. Values are read by the record layer's codecs, so the
// reasons are the JSON reader's own messages.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "bridge.hpp"
#include "json/json.hpp"

namespace orvn::app {

template <class T>
struct Required {
  using type = T;
  std::string_view key;
};
template <class T>
struct Optional {
  using type = std::optional<T>;
  std::string_view key;
};
template <class T>
constexpr Required<T> required(std::string_view key) {
  return {key};
}
template <class T>
constexpr Optional<T> optional(std::string_view key) {
  return {key};
}

std::string refusal_text(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);

template <class T>
concept FieldRecord = requires {
  json::Codec<T>::fields;
};

// An enumeration argument (an installation kind, a plan action), read as
// its name or as an object whose one key is the name and whose value is null.
template <class E>
requires std::is_enum_v<E>
struct Choice {
  E value;
};

template <class T>
constexpr bool is_choice_v = false;
template <class E>
constexpr bool is_choice_v<Choice<E>> = true;

// "`a` or `b`", "one of `a`, `b`, `c`"
std::string choice_expected(std::span<const std::string_view> names);
std::expected<std::size_t, std::string> read_choice_index(const json::Value& value,
                                                          std::span<const std::string_view> names);

template <class E>
json::Read<Choice<E>> read_choice(const json::Value& value) {
  constexpr auto names = json::Codec<E>::texts();
  auto index = read_choice_index(value, names);
  if (!index) return std::unexpected(std::move(index.error()));
  return Choice<E>{json::EnumNames<E>::names[*index].first};
}

// A record argument refuses an array longer than its field list in words of
// its own; its reader gives every other refusal.
template <class T>
std::optional<std::string> record_array_too_long(const json::Value& value) {
  constexpr std::size_t fields =
      std::tuple_size_v<std::remove_cvref_t<decltype(json::Codec<T>::fields)>>;
  if (!value.is_array() || value.items.size() <= fields) return std::nullopt;
  return json::invalid_length(value.items.size(), "fewer elements in array").error();
}

// How an argument of type T is read. Specialise it where a type has a
// reader of its own.
template <class T>
struct ArgReader {
  static json::Read<T> read(const json::Value& value) {
    if constexpr (is_choice_v<T>) {
      return read_choice<decltype(T::value)>(value);
    } else {
      if constexpr (FieldRecord<T>) {
        if (auto refusal = record_array_too_long<T>(value))
          return std::unexpected(std::move(*refusal));
      }
      return json::read_value<T>(value);
    }
  }
};

// The value written back as compact JSON text.
std::string json_text(const json::Value& value);

template <class T>
std::expected<T, std::string> read_param(const Request& r, const Required<T>& p) {
  const json::Value* value = r.arg(p.key);
  if (!value) return std::unexpected(missing_key_reason(r.command(), p.key));
  return ArgReader<T>::read(*value);
}

template <class T>
std::expected<std::optional<T>, std::string> read_param(const Request& r, const Optional<T>& p) {
  const json::Value* value = r.arg(p.key);
  if (!value || value->is_null()) return std::optional<T>{};
  auto read = ArgReader<T>::read(*value);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<T>(std::move(*read));
}

template <class... P>
std::optional<std::tuple<typename P::type...>> read_args(Request& r, const P&... params) {
  std::tuple<std::optional<typename P::type>...> slots;
  auto read_one = [&r](const auto& p, auto& slot) {
    auto value = read_param(r, p);
    if (!value) {
      r.answer(Refusal{refusal_text(p.key, r.command(), value.error())});
      return false;
    }
    slot = std::move(*value);
    return true;
  };
  const bool all = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (read_one(params, std::get<I>(slots)) && ...);
  }
  (std::index_sequence_for<P...>{});
  if (!all) return std::nullopt;
  return std::apply([](auto&... s) { return std::tuple<typename P::type...>(std::move(*s)...); },
                    slots);
}

}  // namespace orvn::app
