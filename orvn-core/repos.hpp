// ReaPack repositories: the key that says when two index URLs are the same
// repository, the ids made from it, the remotes an installation's ReaPack
// lists, and the effective repository list.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "manager/repo_settings.hpp"

namespace orvn {

enum class RepoOrigin { builtin, reapack, user };

struct RepoRow {
  std::string id;
  std::string name;
  // As found.
  std::string url;
  // Lower case; empty when the URL does not parse or has none.
  std::string host;
  bool enabled = true;
  RepoOrigin origin = RepoOrigin::builtin;
  bool removable = false;

  bool operator==(const RepoRow&) const = default;
};

struct ReapackRemote {
  std::string name;
  // Always begins with "https://".
  std::string url;
  bool enabled = true;

  bool operator==(const ReapackRemote&) const = default;
};

struct BuiltinRepository {
  std::string_view name;
  std::string_view url;
};

inline constexpr BuiltinRepository kBuiltinRepositories[] = {
    {"Pellwick ReaScripts",
     "https://raw.githubusercontent.com/pellwick/reapack-Pellwick/main/index.xml"},
    {"ReaTeam Extensions", "https://raw.githubusercontent.com/ReaTeam/Extensions/master/index.xml"},
};

// ReaPack's own repository, which nearly every installation's ReaPack lists.
inline constexpr std::string_view kReapackIndexUrl = "https://reapack.com/index.xml";

// The comparison text of repository URLs: case, scheme, trailing slashes
// and GitHub's two ways of serving a raw file make no difference.
std::string repo_url_key(std::string_view url);
// "repo-" and 12 hex digits of the key's SHA-256; stable across machines.
std::string repo_id(std::string_view url);

// The remotes of reapack.ini in `resource_dir`, in their numbered order;
// nothing when the file is missing or unreadable.
std::vector<ReapackRemote> read_reapack_remotes(const std::filesystem::path& resource_dir);
// Lines that do not fit are skipped; nothing is an error.
std::vector<ReapackRemote> parse_reapack_remotes(std::string_view text);
// Whether the installation's ReaPack lists `url`, switched on or off.
bool reapack_has_remote(const std::filesystem::path& resource_dir, std::string_view url);

// The built-in repositories, then each installation's ReaPack remotes, then
// the user's, each repository once (the first by key wins), with the
// user's switches applied.
std::vector<RepoRow> builtin_repositories(const std::vector<std::vector<ReapackRemote>>& remotes,
                                          const RepoSettings& settings);
// The effective repository list of the installations stored in `data_dir`
// and its repos.json, read afresh; missing or damaged files count as empty.
// The error of a list of installations that cannot be read.
Result<std::vector<RepoRow>> load_repos(const std::filesystem::path& data_dir);
void builtin_repo_rows(std::set<std::string>& seen, const std::map<std::string, bool>& overrides,
                       std::string_view name, std::string_view url, bool enabled_by_default,
                       RepoOrigin origin, std::vector<RepoRow>& list);

}  // namespace orvn

namespace orvn::json {

template <>
struct EnumNames<RepoOrigin> {
  static constexpr std::array names{std::pair{RepoOrigin::builtin, std::string_view("builtin")},
                                    std::pair{RepoOrigin::reapack, std::string_view("reapack")},
                                    std::pair{RepoOrigin::user, std::string_view("user")}};
};

template <>
struct Codec<RepoRow> : StructCodec<RepoRow, Codec<RepoRow>> {
  static constexpr std::string_view expected = "struct RepoRow";
  static constexpr auto fields =
      std::tuple{field("id", &RepoRow::id),           field("name", &RepoRow::name),
                 field("url", &RepoRow::url),         field("host", &RepoRow::host),
                 field("enabled", &RepoRow::enabled), field("origin", &RepoRow::origin),
                 field("removable", &RepoRow::removable)};
};

template <>
struct Codec<ReapackRemote> : StructCodec<ReapackRemote, Codec<ReapackRemote>> {
  static constexpr std::string_view expected = "struct ReapackRemote";
  static constexpr auto fields =
      std::tuple{field("name", &ReapackRemote::name), field("url", &ReapackRemote::url),
                 field("enabled", &ReapackRemote::enabled)};
};

}  // namespace orvn::json
