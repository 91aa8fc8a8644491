#include "json/codec.hpp"

namespace orvn::json {

std::string dump_pretty(const Out& j) {
  return j.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

std::string dump_compact(const Out& j) {
  return j.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

Read<nlohmann::json> Codec<nlohmann::json>::read(const Value& v) {
  switch (v.type) {
    case Value::Type::Null: return nlohmann::json(nullptr);
    case Value::Type::Bool: return nlohmann::json(v.boolean);
    case Value::Type::Int: return nlohmann::json(v.integer);
    case Value::Type::Uint: return nlohmann::json(v.unsigned_);
    case Value::Type::Float: return nlohmann::json(v.floating);
    case Value::Type::String: return nlohmann::json(v.string);
    case Value::Type::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const Value& item : v.items) a.push_back(*read(item));
      return a;
    }
    case Value::Type::Object: {
      nlohmann::json o = nlohmann::json::object();
      for (const Member& m : v.members) o[m.key] = *read(m.value);  // a later repeat wins
      return o;
    }
  }
  return nlohmann::json();
}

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
