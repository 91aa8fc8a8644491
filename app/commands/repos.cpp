// The repository commands: the effective repository list with each
// repository's catalog state, and the changes of repos.json that add, switch
// and remove repositories. A change raises the source generation, so its
// answer comes from a catalog rebuilt for the new list. A repos.json that
// exists but does not read is refused before anything changes: writing a
// change over it would lose the user's repositories, switches and hosts.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "args.hpp"
#include "catalog_gate.hpp"
#include "commands/commands.hpp"
#include "install_views.hpp"
#include "manager/folders.hpp"
#include "manager/repo_settings.hpp"
#include "manager/settings.hpp"
#include "net/hosts.hpp"
#include "net/url.hpp"
#include "records.hpp"
#include "repo_views.hpp"
#include "sources/reapack_index.hpp"
#include "text/unicode.hpp"

namespace orvn::app::commands {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAlreadyListed = "This repository is already in the list.";
constexpr std::string_view kOnlyUserRepos =
    "Only repositories added in the manager can be removed here. Repositories from ReaPack are "
    "managed in ReaPack.";

void answer_views(Request& r, Shared& st) {
  const auto rows = load_repos(manager_data_dir());
  if (!rows) return r.answer(to_api_error(rows.error()));
  const ApprovedHosts approved = st.approved_hosts();
  auto views = catalog_gate(
      st, {}, [&](const Catalog& catalog) { return repo_view_rows(*rows, catalog, approved); });
  answer_result(r, views);
}

// The address as it will be stored, with its host in the form the
// allow-list keeps.
struct CheckedAddress {
  std::string url;
  std::string host;
};

std::expected<CheckedAddress, ApiError> check_address(std::string_view text) {
  auto url = Url::parse(trim_unicode_white_space(text));
  if (!url) {
    return std::unexpected(
        ApiError{ApiCode::Other, fmt::format("not a valid address: {}", url.error().text())});
  }
  if (url->scheme() != "https" || url->has_credentials() || url->has_port()) {
    return std::unexpected(ApiError{
        ApiCode::Unsupported, "Use a plain https address without user name, password or port."});
  }
  // The host rule and the allow-list know names in their punycode form,
  // which is also the form stored and fetched.
  const auto ascii = url->with_ascii_host();
  auto host = ascii ? validate_approval_host(ascii->host()) : std::nullopt;
  if (!host) {
    return std::unexpected(
        ApiError{ApiCode::Unsupported,
                 "This host cannot be added: IP addresses and local names are not allowed."});
  }
  return CheckedAddress{ascii->text(), std::move(*host)};
}

// Fetches and parses the index once, for its name; the catalog reads it
// again when it is rebuilt.
Result<std::string> fetch_index_name(const Shared& st, const std::string& proxy,
                                     const ApprovedHosts& approved, const std::string& url) {
  AgentClient client(with_test_options(api_agent(proxy, approved), st.http_test()));
  auto body = client.http_get(url, kSourceBodyLimit);
  if (!body) return fail(std::move(body.error()));
  auto index = parse_reapack_index(replace_invalid_utf8(*body));
  if (!index) return fail(std::move(index.error()));
  return std::move(index->name);
}

std::string chosen_name(const std::optional<std::string>& given, std::string_view index_name,
                        std::string_view host) {
  if (given) {
    const std::string_view trimmed = trim_unicode_white_space(*given);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  const std::string_view from_index = trim_unicode_white_space(index_name);
  return std::string(from_index.empty() ? host : from_index);
}

// "Tools", with "tools" and "Tools (2)" listed, becomes "Tools (3)".
std::string unique_name(const std::string& chosen, const std::vector<RepoRow>& rows) {
  std::string candidate = chosen;
  for (int counter = 2;; ++counter) {
    const std::string lower = ascii_lower(candidate);
    if (std::ranges::none_of(rows, [&](const RepoRow& row) { return ascii_lower(row.name) == lower; })) {
      return candidate;
    }
    candidate = fmt::format("{} ({})", chosen, counter);
  }
}

bool stores_repo(const RepoSettings& settings, std::string_view id) {
  return std::ranges::any_of(settings.user,
                             [&](const UserRepo& repo) { return repo_id(repo.url) == id; });
}

struct NewRepo {
  CheckedAddress address;
  std::optional<std::string> name;
  bool approve_host = false;
};

// Everything of add_repo from the list check to the stored change. A host
// this call approves serves its own fetch of the index; only once the change
// is stored do the other commands get it, so a failure leaves no approval.
std::expected<void, ApiError> store_new_repo(Shared& st, const fs::path& data_dir,
                                             const std::string& proxy, const NewRepo& repo) {
  const std::string& host = repo.address.host;
  const std::string id = repo_id(repo.address.url);
  const auto rows = load_repos(data_dir);
  if (!rows) return std::unexpected(to_api_error(rows.error()));
  if (std::ranges::any_of(*rows, [&](const RepoRow& row) { return row.id == id; })) {
    return std::unexpected(ApiError{ApiCode::Other, std::string(kAlreadyListed)});
  }
  if (auto stored = read_repo_settings(data_dir); !stored) {
    return std::unexpected(to_api_error(stored.error()));
  }
  ApprovedHosts approved = st.approved_hosts();
  const bool approving = !host_allowlist_check(host, approved);
  if (approving) {
    if (!repo.approve_host) return std::unexpected(to_api_error(CoreError::host_not_allowed(host)));
    approved = approved.with({host});
  }
  auto index_name =
      run_task([&] { return fetch_index_name(st, proxy, approved, repo.address.url); });
  if (!index_name) return std::unexpected(std::move(index_name.error()));
  if (!*index_name) return std::unexpected(to_api_error(index_name->error()));
  const std::string name = unique_name(chosen_name(repo.name, **index_name, host), *rows);
  auto saved = update_repo_settings(data_dir, [&](RepoSettings& s) -> Status {
    if (stores_repo(s, id)) return fail(CoreError::other(std::string(kAlreadyListed)));
    s.user.push_back(UserRepo{name, repo.address.url});
    if (approving && std::ranges::find(s.approvedHosts, host) == s.approvedHosts.end()) {
      s.approvedHosts.push_back(host);
    }
    return {};
  });
  if (!saved) return std::unexpected(to_api_error(saved.error()));
  if (approving) st.approve_hosts({host});
  return {};
}

}  // namespace

void list_repos(Request& r, const CommandEnv& env) {
  if (!read_args(r)) return;
  answer_views(r, env.st);
}

void add_repo(Request& r, const CommandEnv& env) {
  auto args = read_args(r, required<std::string>("url"), optional<std::string>("name"),
                        optional<bool>("approveHost"));
  if (!args) return;
  const auto& [url_arg, name_arg, approve_host] = *args;
  const fs::path data_dir = manager_data_dir();
  const Settings settings = load_settings(data_dir);
  if (settings.offline) return r.answer(offline_refusal());
  auto address = check_address(url_arg);
  if (!address) return r.answer(address.error());
  const NewRepo repo{std::move(*address), name_arg, approve_host.value_or(false)};
  if (auto stored = store_new_repo(env.st, data_dir, settings.proxy, repo); !stored) {
    return r.answer(stored.error());
  }
  invalidate_catalog(env.st);
  answer_views(r, env.st);
}

void set_repo_enabled(Request& r, const CommandEnv& env) {
  auto args = read_args(r, required<std::string>("id"), required<bool>("enabled"));
  if (!args) return;
  const auto& [id, enabled] = *args;
  const fs::path data_dir = manager_data_dir();
  const auto rows = load_repos(data_dir);
  if (!rows) return r.answer(to_api_error(rows.error()));
  auto row = std::ranges::find(*rows, id, &RepoRow::id);
  if (row == rows->end()) return r.answer(not_found_error("repository"));
  if (row->origin == RepoOrigin::builtin) {
    return r.answer(ApiError{ApiCode::Unsupported, "Built-in repositories cannot be switched off."});
  }
  auto saved = update_repo_settings(data_dir, [&](RepoSettings& s) -> Status {
    s.overrides.insert_or_assign(id, enabled);
    return {};
  });
  if (!saved) return r.answer(to_api_error(saved.error()));
  invalidate_catalog(env.st);
  answer_views(r, env.st);
}

void remove_repo(Request& r, const CommandEnv& env) {
  auto args = read_args(r, required<std::string>("id"));
  if (!args) return;
  const std::string& id = std::get<0>(*args);
  bool none_removed = false;
  auto saved = update_repo_settings(manager_data_dir(), [&](RepoSettings& s) -> Status {
    none_removed =
        std::erase_if(s.user, [&](const UserRepo& repo) { return repo_id(repo.url) == id; }) == 0;
    if (none_removed) return fail(CoreError::other(std::string(kOnlyUserRepos)));
    s.overrides.erase(id);
    return {};
  });
  if (!saved) {
    return r.answer(none_removed ? ApiError{ApiCode::Unsupported, std::string(kOnlyUserRepos)}
                                 : to_api_error(saved.error()));
  }
  invalidate_catalog(env.st);
  answer_views(r, env.st);
}

void reapack_repo_ids(Request& r, const CommandEnv&) {
  auto args = read_args(r, required<std::string>("installId"));
  if (!args) return;
  auto install = find_install(std::get<0>(*args));
  if (!install) return r.answer(install.error());
  std::error_code ec;
  ReapackRepoIds ids{
      .available = fs::is_regular_file(install->resource_dir / "reapack.ini", ec)};
  for (const ReapackRemote& remote : read_reapack_remotes(install->resource_dir)) {
    ids.ids.push_back(repo_id(remote.url));
  }
  r.answer(ok_record(ids));
}

}  // namespace orvn::app::commands
