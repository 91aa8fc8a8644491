#include "json/codec.hpp"

#include <cstring>
#include <iterator>

#include <fmt/format.h>
#include <simdjson.h>

namespace orvn::json {

namespace {

// The library's writing, whose bytes are the rule for every form; its own
// writer escapes byte by byte, so only the rare forms use it: fractions and
// exponents, and texts that are not UTF-8 (through append_compact_string).
std::string library_dump(const Out& j, int indent) {
  return j.dump(indent, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void append_tree(std::string& out, const Out& j, Layout at) {
  switch (j.type()) {
    case Out::value_t::object: {
      Brackets members(out, at, '{', '}');
      for (const auto& [key, value] : j.get_ref<const Out::object_t&>()) {
        append_tree(out, value, members.key(key));
      }
      members.close();
      return;
    }
    case Out::value_t::array: {
      Brackets items(out, at, '[', ']');
      for (const Out& item : j.get_ref<const Out::array_t&>()) append_tree(out, item, items.item());
      items.close();
      return;
    }
    case Out::value_t::string: append_compact_string(out, j.get_ref<const std::string&>()); return;
    case Out::value_t::boolean: out += j.get<bool>() ? "true" : "false"; return;
    case Out::value_t::null: out += "null"; return;
    case Out::value_t::number_integer:
      fmt::format_to(std::back_inserter(out), "{}", j.get<std::int64_t>());
      return;
    case Out::value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", j.get<std::uint64_t>());
      return;
    default: out += library_dump(j, at.indent);
  }
}

Layout Brackets::key(std::string_view key) {
  const Layout value = item();
  append_compact_string(out_, key);
  out_ += at_.indent == kCompact ? ":" : ": ";
  return value;
}

namespace {

std::string dump(const Out& j, int indent) {
  std::string out;
  append_tree(out, j, {indent, 0});
  return out;
}

}  // namespace

std::string dump_pretty(const Out& j) { return dump(j, 2); }

std::string dump_compact(const Out& j) { return dump(j, kCompact); }

namespace {

// Whether any of the eight bytes in `w` must be escaped: a control
// character, a quote or a backslash (each test is exact for "any byte").
constexpr bool needs_escape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  const auto has_zero = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
  const bool below_space = ((w - ones * 0x20) & ~w & highs) != 0;
  return below_space || has_zero(w ^ (ones * '"')) || has_zero(w ^ (ones * '\\'));
}

}  // namespace

void append_compact_string(std::string& out, std::string_view text) {
  // The rare text that is not UTF-8 takes the tree's road, which replaces
  // what does not decode exactly as every other text of the program.
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    out += library_dump(Out(std::string(text)), kCompact);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Long texts are mostly plain: pass eight plain bytes at a time.
    while (i + 8 <= text.size()) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      if (needs_escape(w)) break;
      i += 8;
    }
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text.substr(plain));
  out += '"';
}

namespace {

// A tree or a document's node as a generic document.
template <class V>
nlohmann::json any_json(const V& v) {
  switch (v.type) {
    case Value::Type::Null: return nlohmann::json(nullptr);
    case Value::Type::Bool: return nlohmann::json(v.boolean);
    case Value::Type::Int: return nlohmann::json(v.integer);
    case Value::Type::Uint: return nlohmann::json(v.unsigned_);
    case Value::Type::Float: return nlohmann::json(v.floating);
    case Value::Type::String: return nlohmann::json(std::string(v.string));
    case Value::Type::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& item : v.items) a.push_back(any_json(item));
      return a;
    }
    case Value::Type::Object: {
      nlohmann::json o = nlohmann::json::object();
      // a later repeat wins
      for (const auto& m : v.members) o[std::string(m.key)] = any_json(m.value);
      return o;
    }
  }
  return nlohmann::json();
}

}  // namespace

Read<nlohmann::json> Codec<nlohmann::json>::read(const Value& v) { return any_json(v); }
Read<nlohmann::json> Codec<nlohmann::json>::read(const Node& v) { return any_json(v); }

Out Codec<nlohmann::json>::write(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::array: {
      Out a = Out::array();
      for (const auto& item : j) a.push_back(write(item));
      return a;
    }
    case nlohmann::json::value_t::object: {
      Out o = Out::object();
      auto& members = o.get_ref<Out::object_t&>();
      for (const auto& [k, item] : j.items()) members.emplace_back(k, write(item));
      return o;
    }
    case nlohmann::json::value_t::boolean: return j.get<bool>();
    case nlohmann::json::value_t::number_integer: return j.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: return j.get<std::uint64_t>();
    case nlohmann::json::value_t::number_float: return j.get<double>();
    case nlohmann::json::value_t::string: return j.get<std::string>();
    default: return nullptr;
  }
}

}  // namespace orvn::json
