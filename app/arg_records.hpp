// Argument records with readers or types of their own: the settings, read
// by the settings store's reader, and the two that no core type carries
// yet, the browse request and the action of a plan (the planner and the
// browse operation take these over when they are built).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "args.hpp"
#include "json/json.hpp"
#include "manager/settings.hpp"

namespace orvn::app {

// An empty text filters nothing; a limit of 0 asks for the default page size.
struct BrowseQuery {
  std::string text;
  std::string repo;
  std::string kind;
  std::string status;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  bool operator==(const BrowseQuery&) const = default;
};

enum class Action { Install, Update, Remove, Reinstall, Repair };

// The settings store's own reader, which keeps proxy credentials out of its
// messages (a wrongly typed value may be a proxy address with its password).
template <>
struct ArgReader<Settings> {
  static json::Read<Settings> read(const json::Value& value) {
    if (auto refusal = record_array_too_long<Settings>(value))
      return std::unexpected(std::move(*refusal));
    return settings_from_json(json_text(value));
  }
};

}  // namespace orvn::app

namespace orvn::json {

template <>
struct Codec<app::BrowseQuery> : StructCodec<app::BrowseQuery, Codec<app::BrowseQuery>> {
  using Q = app::BrowseQuery;
  static constexpr std::string_view expected = "struct BrowseQuery";
  static constexpr auto fields =
      std::tuple{defaulted("text", &Q::text),     defaulted("repo", &Q::repo),
                 defaulted("kind", &Q::kind),     defaulted("status", &Q::status),
                 defaulted("offset", &Q::offset), defaulted("limit", &Q::limit)};
};

template <>
struct EnumNames<app::Action> {
  using A = app::Action;
  static constexpr std::array names{std::pair{A::Install, std::string_view("install")},
                                    std::pair{A::Update, std::string_view("update")},
                                    std::pair{A::Remove, std::string_view("remove")},
                                    std::pair{A::Reinstall, std::string_view("reinstall")},
                                    std::pair{A::Repair, std::string_view("repair")}};
};

}  // namespace orvn::json
