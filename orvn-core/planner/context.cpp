/*
 * Holds the lookups and the small text, path and version rules that planning steps share during
 * one run. The constructor of the run's state hashes the context's rows, group members and id
 * lists once, and the lookup methods then answer from those tables with borrowed pointers.
 * Warnings pass through a set of keys before they reach the plan. The free functions bring paths
 * to one spelling first, so that claims and removals can be compared as plain strings.
 */
#include "planner/context.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include <fmt/format.h>

#include "text/unicode.hpp"

namespace orvn {

namespace {

// Every key-map section a script action can live in; 32064 is none of them.
constexpr std::array<std::uint32_t, 6> kKeyMapSections = {0, 32060, 32061, 32062, 32063, 32065};

}  // namespace

std::string_view action_word(Action action) {
  switch (action) {
    case Action::install: return "Install";
    case Action::update: return "Update";
    case Action::remove: return "Remove";
    case Action::reinstall: return "Reinstall";
    case Action::repair: return "Repair";
  }
  return "Install";
}

// The tables keep views of the ids and pointers to the rows and groups, not copies, so the context
// and what it borrows must outlive this object and stay unchanged. try_emplace ignores a repeated
// key, which is what makes the first row, or the first group listing a member, win.
PlannerState::PlannerState(const PlanContext& context_, Action action_)
    : context(context_), action(action_) {
  rows_.reserve(context.rows.size());
  for (const ComponentRow& r : context.rows) rows_.try_emplace(r.id, &r);
  for (const PackageGroup& group : context.catalog.groups) {
    for (const std::string& member : group.members) groups_.try_emplace(member, &group);
  }
  replace_foreign_.insert(context.replace_foreign.begin(), context.replace_foreign.end());
  skip_requires_.insert(context.skip_requires.begin(), context.skip_requires.end());
}

const ComponentRow* PlannerState::row(std::string_view id) const {
  const auto found = rows_.find(id);
  return found == rows_.end() ? nullptr : found->second;
}

std::string PlannerState::name_or_id(std::string_view id) const {
  const CatalogEntry* found = entry(id);
  return found ? found->name : std::string(id);
}

const PackageGroup* PlannerState::group_of(std::string_view id) const {
  const auto found = groups_.find(id);
  return found == groups_.end() ? nullptr : found->second;
}

namespace {

// Equal for two warnings exactly when push_warning counts them as the same.
std::string warning_key(const PlanWarning& w) {
  // The id's length keeps the id and the message apart whatever they hold.
  std::string key = std::to_string(static_cast<int>(w.kind));
  // Kind 0 with id "ab" and message "c" gives "0:2:abc", while id "a" with message "bc" gives
  // "0:1:abc"; without the length both would read alike. A warning without an id gets "-" instead.
  key += w.component_id ? fmt::format(":{}:{}", w.component_id->size(), *w.component_id) : "-";
  key += w.message;
  return key;
}

}  // namespace

void PlannerState::push_warning(Plan& plan, PlanWarning warning) {
  // Other code may append to the plan's warnings directly, so the keys of those not yet hashed are
  // caught up first. The counter is a position in that list: it needs the same plan on each call
  // and a list that only grows.
  for (; warnings_hashed_ < plan.warnings.size(); ++warnings_hashed_) {
    warning_keys_.insert(warning_key(plan.warnings[warnings_hashed_]));
  }
  if (!warning_keys_.insert(warning_key(warning)).second) return;
  plan.warnings.push_back(std::move(warning));
  // The key of the warning just appended is already in the set, so the counter steps past it.
  ++warnings_hashed_;
}

std::string slash_separated(std::string_view path) {
  std::string out(trim_unicode_white_space(path));
  std::ranges::replace(out, '\\', '/');
  return out;
}

std::string path_key(std::string_view path) { return ascii_lower(slash_separated(path)); }

std::vector<std::string> collect_id_set(std::span<const std::string> ids) {
  std::vector<std::string> out;
  // The views point into the caller's ids rather than into `out`, whose strings may move as it
  // grows.
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

void push_unique_id(std::vector<std::string>& list, std::string_view id) {
  if (std::ranges::find(list, id) == list.end()) list.emplace_back(id);
}

std::optional<std::string> trimmed_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_unicode_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// With index "Idx" and category "Cat", "pkg:Idx/Cat/sub/tool" gives "sub/tool". When that prefix
// does not match, only the part after the last slash is kept, here "tool". The size test rejects
// an id that ends right after the prefix, which would leave an empty name.
std::string reapack_package_name(const CatalogEntry& entry, std::string_view index_name) {
  const std::string_view id = entry.id;
  if (id.starts_with("ext:")) return std::string(id.substr(4));
  std::string_view rest = id.starts_with("pkg:") ? id.substr(4) : id;
  if (entry.category && !entry.category->empty()) {
    const std::string prefix = std::string(index_name) + "/" + *entry.category + "/";
    if (rest.starts_with(prefix) && rest.size() > prefix.size()) {
      return std::string(rest.substr(prefix.size()));
    }
  }
  const auto slash = rest.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  return last.empty() ? entry.name : std::string(last);
}

// The path does not tell the section, so one removal step is planned for each listed section. The
// prefix test is exact: the path must already use "/" and the spelling "Scripts/".
void plan_script_key_removal(Plan& plan, std::string_view path) {
  constexpr std::string_view kScripts = "Scripts/";
  if (!path.starts_with(kScripts)) return;
  const std::string script(path.substr(kScripts.size()));
  for (const std::uint32_t section : kKeyMapSections) {
    plan.steps.emplace_back(step::KbScriptRemove{.section_id = section, .script = script});
  }
}

std::vector<std::string> paths_not_claimed(std::span<const std::string> paths,
                                           const std::unordered_set<std::string>& claimed_keys) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& path : paths) {
    std::string slashed = slash_separated(path);
    std::string key = ascii_lower(slashed);
    // The order matters: the key is moved into `seen` only after the empty and claimed tests have
    // read it. `claimed_keys` must hold keys in the path_key form, or a claimed path would be
    // returned as free.
    if (key.empty() || claimed_keys.contains(key) || !seen.insert(std::move(key)).second) continue;
    out.push_back(std::move(slashed));
  }
  return out;
}

bool installed_version_equals(const PlannerState& state, std::string_view id,
                              const Version& version) {
  const ComponentRow* r = state.row(id);
  // An empty version or "?" stands for no known version and equals nothing. Other texts are
  // compared after parsing, not letter by letter.
  if (!r || !r->installed || r->installed->empty() || *r->installed == "?") return false;
  return parse_version(*r->installed) == version;
}

CoreError unknown_component(std::string_view id) {
  return CoreError::other(fmt::format("unknown component: {}", id));
}

bool is_installed_status(EntryStatus status) {
  return status == EntryStatus::up_to_date || status == EntryStatus::update_available ||
         status == EntryStatus::newer_than_online || status == EntryStatus::unknown;
}

}  // namespace orvn
