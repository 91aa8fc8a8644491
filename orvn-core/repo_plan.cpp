/*
 * Builds the plan that adds one repository to one installation's ReaPack, or returns the error
 * that tells the user why it cannot be added. The checks go from the installation to the
 * repository's own texts, and the first failure returns, so a plan is created only after all of
 * them have passed. Each of the two lookups reads reapack.ini again.
 */
#include "repo_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "net/url.hpp"
#include "reapack_ini.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace {

// Only ASCII letters are folded: "Tools" matches "TOOLS", while names differing in the case of an
// accented letter stay different.
bool has_remote_named(const std::filesystem::path& resource_dir, const std::string& name) {
  const std::string wanted = ascii_lower(name);
  return std::ranges::any_of(read_reapack_remotes(resource_dir), [&](const ReapackRemote& remote) {
    return ascii_lower(remote.name) == wanted;
  });
}

}  // namespace

Result<Plan> plan_add_reapack_remote(const Install& install, const RepoRow& repo) {
  const std::filesystem::path& dir = install.resource_dir;
  // With an error code the file test returns false instead of throwing, so a folder that cannot be
  // examined is refused like a missing file.
  std::error_code ec;
  // ReaPack writes its file on first start; without it there is no ReaPack to add to.
  if (!std::filesystem::is_regular_file(dir / "reapack.ini", ec)) {
    return fail(CoreError::unsupported(
        "ReaPack is not set up in this installation yet (reapack.ini is missing). Install "
        "ReaPack and start REAPER once first."));
  }
  if (reapack_has_remote(dir, repo.url)) {
    return fail(CoreError::other(
        fmt::format("ReaPack in this installation already has \"{}\".", repo.name)));
  }
  // The URL check above has already returned for the same repository, so a match here belongs to a
  // remote with another URL key.
  if (has_remote_named(dir, repo.name)) {
    return fail(CoreError::other(fmt::format(
        "ReaPack already has a different repository named \"{}\". Rename the repository here "
        "first.",
        repo.name)));
  }
  if (auto checked = check_remote_name(repo.name); !checked)
    return fail(std::move(checked.error()));
  if (auto checked = check_remote_url(repo.url); !checked) return fail(std::move(checked.error()));

  Plan plan = new_plan(install.id, fmt::format("Add {} to ReaPack", repo.name));
  plan.steps.push_back(step::ReapackRemote{repo.name, repo.url});
  finish_plan(plan, fetched_url_host);
  return plan;
}

}  // namespace orvn
