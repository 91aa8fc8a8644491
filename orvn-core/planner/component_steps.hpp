// The steps of one component that is neither REAPER nor being removed: which
// release, which downloads and placements, which key-map actions come and go,
// a takeover of files another package owns, the theme, the ReaPack remotes,
// the registry entry and the component's state record.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "manager/error.hpp"
#include "plan/plan.hpp"
#include "planner/context.hpp"
#include "sources/catalog_entry.hpp"

namespace orvn {

// The stage file names of one planning run: one name per download URL, never
// one name for two URLs.
struct StageNames {
  std::unordered_map<std::string, std::string> by_url;
  std::unordered_set<std::string> used;
};

// 16 hex digits of the URL's SHA-256 and the file's extension where it has a
// plain one ("tar.gz" and its kin count as one), with "-2", "-3"… on a clash.
std::string stage_name(StageNames& stage_names, const std::string& url);

// The action-section bits of a release file's section words.
std::uint32_t section_bits(std::span<const std::string> sections);

// The command id REAPER gives a script action; `script` is relative to the
// Scripts folder, "/"-separated.
std::string script_command_id(std::uint32_t section_id, std::string_view script);

// REAPER itself, by its id or its kind.
bool is_reaper_entry(const CatalogEntry& entry);

// The newest applicable release when at least one of its files can be
// planned (a URL, and a target unless it is REAPER's installer); none when
// the component cannot be planned at all.
const Release* plannable_release(const CatalogEntry& entry, bool include_prerelease);

// A file of the release that the component steps would download is offered
// only over http.
bool needs_plain_http(const CatalogEntry& entry, const Release& release);

// The one error is Unsupported "no release for {id}". A component with a
// file to download that is offered only over http is left out with a
// warning when the state leaves out what cannot be installed; otherwise it
// is planned and its name added to the plan's `http_only`.
Status plan_component_steps(PlannerState& state, Plan& plan, StageNames& stage_names,
                            const CatalogEntry& entry, bool added);

// Unsupported "no release for {id}".
CoreError no_release_error(std::string_view id);

}  // namespace orvn
