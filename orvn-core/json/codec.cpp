#include "json/codec.hpp"

#include <algorithm>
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

constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighs = 0x8080808080808080u;

// Whether any of the eight bytes in `w` must be escaped (a control
// character, a quote or a backslash) or, with `with_high`, lies outside
// ASCII; each test is exact for "any byte".
constexpr bool needs_care(std::uint64_t w, bool with_high) {
  const auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  const bool below_space = ((w - kOnes * 0x20) & ~w & kHighs) != 0;
  return (with_high && (w & kHighs) != 0) || below_space || has_zero(w ^ (kOnes * '"')) ||
         has_zero(w ^ (kOnes * '\\'));
}

constexpr bool byte_needs_care(unsigned char c, bool with_high) {
  return c < 0x20 || c == '"' || c == '\\' || (with_high && c >= 0x80);
}

// The first byte at or after `i` that needs care; texts are mostly plain,
// so eight bytes are passed at a time.
std::size_t next_byte_needing_care(std::string_view text, std::size_t i, bool with_high) {
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if (needs_care(w, with_high)) break;
  }
  while (i < text.size() && !byte_needs_care(static_cast<unsigned char>(text[i]), with_high)) ++i;
  return i;
}

// `lead`, `"text"` and then `tail`, grown once: most texts need no escape.
void append_quoted(std::string& out, std::string_view lead, std::string_view text,
                   std::string_view tail) {
  const std::size_t at = out.size();
  const std::size_t size = at + lead.size() + text.size() + 2 + tail.size();
  // The size is ours, not the one passed in: g++ 12's library passes the new
  // capacity there when it had to grow. Copies rather than memcpy: an empty
  // view may point nowhere, and memcpy must never be given a null pointer.
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    p = std::ranges::copy(lead, p + at).out;
    *p++ = '"';
    p = std::ranges::copy(text, p).out;
    *p++ = '"';
    std::ranges::copy(tail, p);
    return size;
  });
}

void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\f': out += "\\f"; break;
    case '\r': out += "\\r"; break;
    default:
      const char code[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      out.append(code, sizeof code);
  }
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
  if (is_plain_key(key)) return plain_key(key);
  const Layout value = item();
  append_compact_string(out_, key);
  out_ += at_.indent == kCompact ? ":" : ": ";
  return value;
}

Layout Brackets::plain_key(std::string_view key) {
  if (at_.indent != kCompact) {
    const Layout value = item();
    append_quoted(out_, {}, key, ": ");
    return value;
  }
  // The compact form has no line breaks: the comma goes in the same step.
  append_quoted(out_, empty_ ? "" : ",", key, ":");
  empty_ = false;
  return at_.inner();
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

void append_compact_string(std::string& out, std::string_view text) {
  std::size_t i = next_byte_needing_care(text, 0, true);
  if (i == text.size()) return append_quoted(out, {}, text, {});
  const std::size_t start = out.size();
  out += '"';
  // Most texts are ASCII and need no UTF-8 check; the first byte outside
  // ASCII has the whole text checked once, and the scan then passes such bytes.
  bool ascii_so_far = true;
  std::size_t plain = 0;
  for (; i < text.size(); i = next_byte_needing_care(text, i, ascii_so_far)) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // The rare text that is not UTF-8 takes the tree's road, which replaces
      // what does not decode exactly as every other text of the program.
      if (!simdjson::validate_utf8(text.data(), text.size())) {
        out.resize(start);
        out += library_dump(Out(std::string(text)), kCompact);
        return;
      }
      ascii_so_far = false;
      continue;
    }
    out.append(text.substr(plain, i - plain));
    append_escape(out, c);
    plain = ++i;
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
