/*
 * Parses the remotes in reapack.ini and merges them with the built-in and the user's repositories
 * into one list without duplicates. Everything rests on the URL key: lookups compare it, and the
 * id hashed from it both detects duplicates and finds the user's stored switch. Changing how the
 * key is formed therefore changes the ids and detaches switches stored under the old ones.
 * load_repos collects the inputs, and builtin_repositories passes each candidate through
 * builtin_repo_rows with one shared set of seen ids, so the order of those calls decides which
 * duplicate stays.
 */
#include "repos.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "detect_installs.hpp"
#include "manager/digest.hpp"
#include "manager/paths.hpp"
#include "net/hosts.hpp"
#include "net/url.hpp"
#include "text/unicode.hpp"

namespace orvn {
namespace {

// The parts are views into `text`, which must outlive them. Empty parts are kept, so "a||b" gives
// three parts and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == text.npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string join_from(const std::vector<std::string_view>& parts, std::size_t first) {
  std::string out;
  for (std::size_t i = first; i < parts.size(); ++i) {
    if (i > first) out += '/';
    out += parts[i];
  }
  return out;
}

// OWNER/REPO/BRANCH/PATH of a raw GitHub file whose branch starts at part
// `branch`; a branch written as refs/heads/NAME counts as NAME.
std::string github_key(const std::vector<std::string_view>& parts, std::size_t branch) {
  // For HOST/o/r/refs/heads/main/index.xml `branch` moves from 3 to 5, and the key becomes
  // "gh/o/r/main/index.xml", the same as without refs/heads.
  if (parts.size() > branch + 1 && parts[branch] == "refs" && parts[branch + 1] == "heads") {
    branch += 2;
  }
  // Parts 1 and 2 are read unchecked; both callers test the number of parts first.
  return "gh/" + std::string(parts[1]) + "/" + std::string(parts[2]) + "/" +
         join_from(parts, branch);
}

bool is_section_header(std::string_view line) {
  return line.size() >= 2 && line.front() == '[' && line.back() == ']';
}

// The number of a "remoteN" key: N as an unsigned 32-bit decimal, an
// optional "+" before it, leading zeros allowed.
std::optional<std::uint32_t> remote_number(std::string_view key) {
  if (!key.starts_with("remote")) return std::nullopt;
  std::string_view digits = key.substr(6);
  // from_chars does not accept a leading plus sign, so it is removed here: "remote+007" gives 7.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // A number too large for 32 bits, such as 4294967296, ends here as a range error, and its line
  // is skipped.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

struct NumberedRemote {
  std::uint32_t number;
  ReapackRemote remote;
};

std::optional<NumberedRemote> read_remote_line(std::string_view line) {
  const std::size_t equals = line.find('=');
  if (equals == line.npos) return std::nullopt;
  const auto number = remote_number(trim_unicode_white_space(line.substr(0, equals)));
  if (!number) return std::nullopt;
  const std::vector<std::string_view> fields = split(line.substr(equals + 1), '|');
  if (fields.size() < 2) return std::nullopt;
  const std::string_view name = trim_unicode_white_space(fields[0]);
  const std::string_view url = trim_unicode_white_space(fields[1]);
  if (name.empty() || !url.starts_with("https://")) return std::nullopt;
  // Only a third field of "0" switches the remote off; a missing, empty or different one leaves it
  // on.
  const bool enabled = fields.size() < 3 || trim_unicode_white_space(fields[2]) != "0";
  return NumberedRemote{*number, {std::string(name), std::string(url), enabled}};
}

}  // namespace

std::string repo_url_key(std::string_view url) {
  std::string_view text = trim_unicode_white_space(url);
  while (text.ends_with('/')) text.remove_suffix(1);
  // The path is lowered along with the host, so URLs that differ only in the case of their path
  // share a key. `rest` and `parts` are views into this string, which must stay alive and
  // unchanged until the key is built.
  std::string lower = ascii_lower(text);
  std::string_view rest = lower;
  if (rest.starts_with("https://")) rest.remove_prefix(8);
  else if (rest.starts_with("http://")) rest.remove_prefix(7);

  const std::vector<std::string_view> parts = split(rest, '/');
  // HOST/o/r/raw/main/index.xml has its branch at part 4, because "raw" takes part 3; on the raw
  // host the branch is part 3 itself. Shorter URLs keep their plain text as the key.
  if (parts.size() >= 5 && parts[0] == kGithubWebHost && parts[3] == "raw") {
    return github_key(parts, 4);
  }
  if (parts.size() >= 4 && parts[0] == kGithubRawHost) return github_key(parts, 3);
  return std::string(rest);
}

std::string repo_id(std::string_view url) {
  return "repo-" + sha256_hex(repo_url_key(url)).substr(0, 12);
}

std::vector<ReapackRemote> parse_reapack_remotes(std::string_view text) {
  std::vector<NumberedRemote> found;
  bool in_remotes = false;
  for (std::string_view raw : split(text, '\n')) {
    // Trimming also removes the carriage return that a Windows line ending leaves after the split.
    const std::string_view line = trim_unicode_white_space(raw);
    if (is_section_header(line)) {
      // Any other header ends the section, and a second [remotes] header opens it again, adding to
      // the same list.
      in_remotes = ascii_lower(line) == "[remotes]";
    } else if (in_remotes) {
      if (auto remote = read_remote_line(line)) found.push_back(std::move(*remote));
    }
  }
  // Sorting by value puts remote2 before remote10 wherever they stand in the file; lines that
  // share a number keep their file order.
  std::ranges::stable_sort(found, {}, &NumberedRemote::number);
  std::vector<ReapackRemote> remotes;
  remotes.reserve(found.size());
  for (NumberedRemote& entry : found) remotes.push_back(std::move(entry.remote));
  return remotes;
}

std::vector<ReapackRemote> read_reapack_remotes(const std::filesystem::path& resource_dir) {
  const auto bytes = read_file_bytes(resource_dir / "reapack.ini");
  if (!bytes) return {};
  return parse_reapack_remotes(replace_invalid_utf8(*bytes));
}

bool reapack_has_remote(const std::filesystem::path& resource_dir, std::string_view url) {
  const std::string key = repo_url_key(url);
  // Both sides are reduced to keys, so a remote written in another form of the same URL still
  // matches.
  return std::ranges::any_of(read_reapack_remotes(resource_dir), [&](const ReapackRemote& remote) {
    return repo_url_key(remote.url) == key;
  });
}

void builtin_repo_rows(std::set<std::string>& seen, const std::map<std::string, bool>& overrides,
                       std::string_view name, std::string_view url, bool enabled_by_default,
                       RepoOrigin origin, std::vector<RepoRow>& list) {
  std::string id = repo_id(url);
  // A repository already seen adds nothing, so the first row's name, URL and switch stand.
  if (!seen.insert(id).second) return;
  bool enabled = true;
  // Built-in repositories ignore stored switches and stay enabled. For the others a stored switch
  // wins in either direction, and the default counts only when none is stored.
  if (origin != RepoOrigin::builtin) {
    const auto stored = overrides.find(id);
    enabled = stored != overrides.end() ? stored->second : enabled_by_default;
  }
  list.push_back(RepoRow{.id = std::move(id),
                         .name = std::string(name),
                         .url = std::string(url),
                         .host = url_host(url),
                         .enabled = enabled,
                         .origin = origin,
                         .removable = origin == RepoOrigin::user});
}

std::vector<RepoRow> builtin_repositories(const std::vector<std::vector<ReapackRemote>>& remotes,
                                          const RepoSettings& settings) {
  std::vector<RepoRow> list;
  std::set<std::string> seen;
  for (const BuiltinRepository& repo : kBuiltinRepositories) {
    builtin_repo_rows(seen, settings.overrides, repo.name, repo.url, true, RepoOrigin::builtin, list);
  }
  // When two installations list the same remote, one on and one off, the state in the earlier
  // installation is the default for the single row.
  for (const auto& installation : remotes) {
    for (const ReapackRemote& remote : installation) {
      builtin_repo_rows(seen, settings.overrides, remote.name, remote.url, remote.enabled,
                        RepoOrigin::reapack, list);
    }
  }
  for (const UserRepo& repo : settings.user) {
    builtin_repo_rows(seen, settings.overrides, repo.name, repo.url, true, RepoOrigin::user, list);
  }
  return list;
}

Result<std::vector<RepoRow>> load_repos(const std::filesystem::path& data_dir) {
  auto installs = load_installs_with_scan(data_dir);
  if (!installs) return fail(std::move(installs.error()));
  std::vector<std::vector<ReapackRemote>> remotes;
  for (const Install& install : *installs) {
    // An installation without a readable reapack.ini contributes an empty list and does not stop
    // the others.
    remotes.push_back(read_reapack_remotes(install.resource_dir));
  }
  return builtin_repositories(remotes, load_repo_settings(data_dir));
}

}  // namespace orvn
