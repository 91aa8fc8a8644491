// A repository of the effective list as the pages see it: the row, whether
// its host may be downloaded from, how many catalog entries it gave and the
// fetch state of its catalog source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/refresh.hpp"
#include "json/json.hpp"
#include "net/approved_hosts.hpp"
#include "repos.hpp"

namespace orvn::app {

struct RepoView {
  RepoRow row;
  bool approved = false;
  std::uint64_t packages = 0;
  // Null, all three, when the catalog has no source for the repository.
  std::optional<bool> ok;
  std::optional<std::string> error;
  std::optional<std::string> fetchedAt;
  bool operator==(const RepoView&) const = default;
};

// Which repositories one installation's ReaPack lists, in file order.
struct ReapackRepoIds {
  bool available = false;  // reapack.ini exists as a file
  std::vector<std::string> ids;
  bool operator==(const ReapackRepoIds&) const = default;
};

// One view per row, in the rows' order; a row's host is approved when it is
// built in or one of `approved`.
std::vector<RepoView> repo_view_rows(const std::vector<RepoRow>& rows, const Catalog& catalog,
                                     const ApprovedHosts& approved);

}  // namespace orvn::app

namespace orvn::json {

// The row's keys inline, then the view's own; only ever written.
template <>
struct Codec<app::RepoView> {
  static Out write(const app::RepoView& v) {
    Out o = Codec<RepoRow>::write(v.row);
    o["approved"] = v.approved;
    o["packages"] = v.packages;
    o["ok"] = Codec<std::optional<bool>>::write(v.ok);
    o["error"] = Codec<std::optional<std::string>>::write(v.error);
    o["fetchedAt"] = Codec<std::optional<std::string>>::write(v.fetchedAt);
    return o;
  }
};

template <>
struct Codec<app::ReapackRepoIds> : StructCodec<app::ReapackRepoIds, Codec<app::ReapackRepoIds>> {
  static constexpr std::string_view expected = "struct ReapackRepoIds";
  static constexpr auto fields = std::tuple{field("available", &app::ReapackRepoIds::available),
                                            field("ids", &app::ReapackRepoIds::ids)};
};

}  // namespace orvn::json
