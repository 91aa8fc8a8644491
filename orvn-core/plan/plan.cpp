#include "plan/plan.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string_view>
#include <unordered_set>

namespace orvn {

namespace {

bool runs_before_others(const Step& s) {
  return std::holds_alternative<step::Download>(s) || std::holds_alternative<step::Extract>(s);
}

// Thousands of downloads come from a handful of hosts: each is kept once
// as it is met, then the few are sorted.
std::vector<std::string> download_hosts(const std::vector<Step>& steps, const DownloadHostOf& host_of) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> hosts;
  for (const Step& s : steps) {
    const auto* download = std::get_if<step::Download>(&s);
    if (download == nullptr) continue;
    auto host = host_of(download->url);
    if (host && seen.insert(*host).second) hosts.push_back(std::move(*host));
  }
  std::ranges::sort(hosts);
  return hosts;
}

// Size hints come from outside indexes, so an absurd one saturates rather than wraps.
std::uint64_t known_download_bytes(const std::vector<Step>& steps) {
  std::uint64_t total = 0;
  for (const Step& s : steps) {
    const auto* download = std::get_if<step::Download>(&s);
    if (download == nullptr || !download->size_hint) continue;
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - total;
    total += std::min(*download->size_hint, room);
  }
  return total;
}

void note_irreversible_installer(Plan& plan) {
  const bool irreversible = std::ranges::any_of(plan.steps, [](const Step& s) {
    const auto* run = std::get_if<step::RunReaperInstaller>(&s);
    return run != nullptr && !run->reversible;
  });
  const bool noted = std::ranges::any_of(plan.warnings, [](const PlanWarning& w) {
    return w.kind == PlanWarningKind::not_reversible;
  });
  if (irreversible && !noted) {
    plan.warnings.push_back(
        {std::string(kNotReversibleMessage), "reaper", PlanWarningKind::not_reversible});
  }
}

}  // namespace

Plan new_plan(std::string install_id, std::string title) {
  Plan plan;
  plan.install_id = std::move(install_id);
  plan.title = std::move(title);
  return plan;
}

void push_warning(Plan& plan, PlanWarning warning) {
  if (std::ranges::find(plan.warnings, warning) != plan.warnings.end()) return;
  plan.warnings.push_back(std::move(warning));
}

std::pair<std::vector<Step>, std::vector<Step>> partition_download_steps(std::vector<Step> steps) {
  std::vector<Step> first;
  std::vector<Step> rest;
  for (Step& s : steps) (runs_before_others(s) ? first : rest).push_back(std::move(s));
  return {std::move(first), std::move(rest)};
}

namespace {

// Downloads and extracts go first, each group keeping its order. Only the
// first group is moved out and back, into the list's own room: a plan of
// thousands of steps gets no second list of its size.
void put_downloads_first(std::vector<Step>& steps) {
  std::vector<Step> first;
  first.reserve(static_cast<std::size_t>(std::ranges::count_if(steps, runs_before_others)));
  std::size_t kept = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (runs_before_others(steps[i])) {
      first.push_back(std::move(steps[i]));
    } else {
      if (kept != i) steps[kept] = std::move(steps[i]);
      ++kept;
    }
  }
  steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(kept), steps.end());
  steps.insert(steps.begin(), std::make_move_iterator(first.begin()), std::make_move_iterator(first.end()));
}

}  // namespace

void finish_plan(Plan& plan, const DownloadHostOf& host_of) {
  put_downloads_first(plan.steps);
  plan.hosts = download_hosts(plan.steps, host_of);
  plan.download_bytes = known_download_bytes(plan.steps);
  note_irreversible_installer(plan);
}

}  // namespace orvn
