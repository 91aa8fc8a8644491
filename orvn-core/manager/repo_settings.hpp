// The user's choices about ReaPack repositories and download hosts, kept in
// repos.json in the data folder.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "manager/error.hpp"

namespace orvn {

// A repository the user added.
struct UserRepo {
  std::string name;
  // The address of the repository's index.xml.
  std::string url;

  bool operator==(const UserRepo&) const = default;
};

struct RepoSettings {
  // In the order they were added.
  std::vector<UserRepo> user;
  // Repository id -> switched on; a repository without an entry keeps its default.
  std::map<std::string, bool> overrides;
  // Download hosts the user approved, in the order of approval.
  std::vector<std::string> approvedHosts;

  bool operator==(const RepoSettings&) const = default;
};

// Never fails: a missing, unreadable or damaged file gives the empty record.
RepoSettings load_repo_settings(const std::filesystem::path& data_dir);
// Replaces the whole record; a file that cannot be read is an Io error and stays.
Status save_repo_settings(const std::filesystem::path& data_dir, const RepoSettings& settings);

// A missing file gives the empty record. A file that exists but cannot be
// read, or does not read as repository settings, is an error: a change made
// from the empty record would replace the user's repositories, switches and
// approved hosts.
Result<RepoSettings> read_repo_settings(const std::filesystem::path& data_dir);

// Reads, changes and writes repos.json as one step, so two commands that
// change it at once keep both changes. Nothing is written when the file does
// not read (read_repo_settings) or `change` fails. Gives the record as stored.
Result<RepoSettings> update_repo_settings(
    const std::filesystem::path& data_dir, const std::function<Status(RepoSettings&)>& change);

}  // namespace orvn

namespace orvn::json {

template <>
struct Codec<UserRepo> : StructCodec<UserRepo, Codec<UserRepo>> {
  static constexpr std::string_view expected = "struct UserRepo";
  static constexpr auto fields = std::tuple{field("name", &UserRepo::name), field("url", &UserRepo::url)};
};

template <>
struct Codec<RepoSettings> : StructCodec<RepoSettings, Codec<RepoSettings>> {
  static constexpr std::string_view expected = "struct RepoSettings";
  static constexpr auto fields =
      std::tuple{defaulted("user", &RepoSettings::user), defaulted("overrides", &RepoSettings::overrides),
                 defaulted("approvedHosts", &RepoSettings::approvedHosts)};
};

}  // namespace orvn::json
