// The catalog that a real REAPER installation's ReaPack had cached: every
// remote of its reapack.ini answered with the index file in ReaPack/cache
// (ReaTeam Extensions also under its built-in address) and nothing else, so
// REAPER's pages and ReaPack's release fail as on a network without them.
// Shared by the real-data tests and the benchmarks.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "catalog/refresh.hpp"
#include "catalog/rows.hpp"
#include "detect.hpp"
#include "fake_http.hpp"
#include "manager/install.hpp"
#include "manager/paths.hpp"
#include "repos.hpp"

namespace orvn::test {

// `extra` (URL, body) pairs are served too, such as REAPER's own pages.
inline Result<Catalog> catalog_from_reapack_cache(
    const std::filesystem::path& resource, const std::filesystem::path& cache_dir,
    Platform platform, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  FakeHttp http;
  for (const auto& [url, body] : extra) http.serve(url, body);
  const std::vector<ReapackRemote> remotes = read_reapack_remotes(resource);
  for (const ReapackRemote& remote : remotes) {
    const std::string body =
        read_file_bytes(resource / "ReaPack" / "cache" / (remote.name + ".xml")).value_or("");
    for (const BuiltinRepository& builtin : kBuiltinRepositories) {
      if (repo_url_key(remote.url) == repo_url_key(builtin.url)) {
        http.serve(std::string(builtin.url), body);
      }
    }
    http.serve(remote.url, body);
  }
  return refresh_catalog(http, platform, cache_dir, false, false,
                         builtin_repositories({remotes}, RepoSettings{}));
}

// A portable installation whose program and resources share `folder`.
inline Install portable_install_at(const std::filesystem::path& folder) {
  return Install{.id = install_id_from_path_text(folder.string()),
                 .label = folder.filename().string(),
                 .kind = InstallKind::Portable,
                 .platform = build_platform(),
                 .program_dir = folder,
                 .resource_dir = folder};
}

// What reinstalling everything names: every row installed in a version
// that can be compared with the catalog's.
inline std::vector<std::string> reinstall_all_ids(std::span<const ComponentRow> rows) {
  std::vector<std::string> ids;
  for (const ComponentRow& row : rows) {
    if (row.status == EntryStatus::up_to_date || row.status == EntryStatus::update_available ||
        row.status == EntryStatus::newer_than_online) {
      ids.push_back(row.id);
    }
  }
  return ids;
}

}  // namespace orvn::test
