// Planning inputs made in the test: a scripted host, small catalog entries
// and rows, and one installation's context built up field by field.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "catalog/refresh.hpp"
#include "catalog/rows.hpp"
#include "plan/plan.hpp"
#include "planner/component_steps.hpp"
#include "planner/context.hpp"
#include "planner/requirements.hpp"

namespace orvn::planner_test {

// Answers exactly what a test scripted, and nothing else.
class FakeHost final : public PlannerHost {
 public:
  // Component id to its file list; an id left out reads as having no files.
  std::map<std::string, std::vector<std::string>> files;
  std::map<std::string, std::string> hashes;  // absolute path text -> hash
  // Keyed by component id and then path, so one path can have a different value under each
  // component.
  std::map<std::pair<std::string, std::string>, std::int64_t> mains;
  std::map<std::pair<std::string, std::string>, std::string> recorded;
  std::map<std::string, RegistryKey> owners;

  // An id that was never scripted and one scripted with an empty list both give an empty vector,
  // so a test can't tell them apart through this call.
  std::vector<std::string> component_files(std::string_view id) const override {
    const auto found = files.find(std::string(id));
    return found == files.end() ? std::vector<std::string>{} : found->second;
  }
  // Nothing is read from disk: the path's text is the key, so "/res/a.lua" and "/res/./a.lua" are
  // different entries. A path without a scripted hash gives nullopt.
  std::optional<std::string> file_sha256(const std::filesystem::path& path) const override {
    const auto found = hashes.find(path.string());
    if (found == hashes.end()) return std::nullopt;
    return found->second;
  }
  // The pair must match in both id and path. A missing pair gives 0, the same answer as a pair
  // scripted as 0.
  std::int64_t registry_file_main(std::string_view id, std::string_view path) const override {
    const auto found = mains.find({std::string(id), std::string(path)});
    return found == mains.end() ? 0 : found->second;
  }
  // A missing pair gives nullopt, which stays distinct from a checksum scripted as an empty
  // string.
  std::optional<std::string> recorded_checksum(std::string_view id,
                                               std::string_view path) const override {
    const auto found = recorded.find({std::string(id), std::string(path)});
    if (found == recorded.end()) return std::nullopt;
    return found->second;
  }
  std::optional<RegistryKey> registry_owner(std::string_view id) const override {
    const auto found = owners.find(std::string(id));
    if (found == owners.end()) return std::nullopt;
    return found->second;
  }
};

// Two different values of 64 hex digits, the length of a SHA-256 in hex, for tests that need a
// matching and a differing hash.
inline const std::string kHashA(64, 'a');
inline const std::string kHashB(64, 'b');

inline ReleaseFile file(std::string url, std::string target, std::vector<std::string> sections = {},
                 std::optional<std::string> sha256 = std::nullopt) {
  return ReleaseFile{.url = std::move(url),
                     .target = std::move(target),
                     .sections = std::move(sections),
                     .sha256 = std::move(sha256)};
}

// The id is taken as given and not checked against `index` and `category`, so a caller that
// changes one has to keep the others in step. The name stays empty until the caller sets it.
inline CatalogEntry entry(std::string id, std::vector<ReleaseFile> files, std::string version = "1.0",
                   std::string index = "Chk", std::string category = "Tools") {
  Release release{.version = parse_version(version), .files = std::move(files)};
  release.author = "chk";
  return CatalogEntry{.id = std::move(id),
                      .name = "",
                      .releases = {std::move(release)},
                      .category = std::move(category),
                      .origin = ReapackIndexOrigin{"https://repo.test/index.xml", std::move(index)},
                      .kind = ComponentKind::Script};
}

// A script entry of index "Chk", named after its package.
inline CatalogEntry script(std::string package, std::vector<ReleaseFile> files, std::string version = "1.0") {
  // The id is built before the next line moves `package` away. Its prefix repeats the default
  // index and category of `entry`: "a.lua" gives the id "pkg:Chk/Tools/a.lua" and the name
  // "a.lua".
  CatalogEntry e = entry("pkg:Chk/Tools/" + package, std::move(files), std::move(version));
  e.name = std::move(package);
  return e;
}

inline ComponentRow row(std::string id, EntryStatus status, std::optional<std::string> installed = {},
                 std::optional<std::string> owner = {}) {
  return ComponentRow{.id = std::move(id),
                      .installed = std::move(installed),
                      .status = status,
                      .owner = std::move(owner)};
}

// One installation's planning inputs, built up by each test.
struct Planning {
  Catalog catalog;
  std::vector<ComponentRow> rows;
  FakeHost host;
  std::vector<std::string> replace_foreign;
  std::vector<std::string> skip_requires;
  std::string maker_index;
  bool writable = true;
  bool include_prerelease = false;
  Install install{.id = "p-test",
                  .label = "test",
                  .kind = InstallKind::Portable,
                  .platform = Platform::LinuxX86_64,
                  .program_dir = "/res",
                  .resource_dir = "/res"};

  // Entries go in through here, because pushing straight into `catalog.entries` would skip the
  // indexing that follows each addition.
  void add(CatalogEntry e) {
    catalog.entries.push_back(std::move(e));
    catalog.index_entries();
  }

  // Set the fields before calling this, and keep the Planning alive for as long as the context is
  // used.
  PlanContext context() const {
    return PlanContext{.replace_foreign = replace_foreign,
                       .skip_requires = skip_requires,
                       .install = install,
                       .catalog = catalog,
                       .rows = rows,
                       .maker_index = maker_index,
                       .host = host,
                       .include_prerelease = include_prerelease,
                       .registry_writable = writable};
  }

  // The component steps of the listed ids, one after another in one run.
  Result<Plan> components(Action action, std::vector<std::string> ids,
                          std::vector<std::string> theme_ids = {}, bool added = false) const {
    // One state and one set of stage names serve all the ids, so their order can matter: a later
    // id is planned with what the earlier ones left there.
    const PlanContext ctx = context();
    PlannerState state(ctx, action);
    state.theme_ids.insert(theme_ids.begin(), theme_ids.end());
    StageNames stages;
    Plan plan = new_plan("p-test", "");
    for (const std::string& id : ids) {
      const CatalogEntry* e = catalog.find(id);
      // An unknown id ends the call with an error, and the steps already planned for earlier ids
      // are dropped with the local plan.
      if (!e) return std::unexpected(CoreError::other("no entry " + id));
      if (auto done = plan_component_steps(state, plan, stages, *e, added); !done) {
        return std::unexpected(done.error());
      }
    }
    return plan;
  }

  struct Requirements {
    std::vector<std::pair<std::string, bool>> results;
    std::vector<PlanWarning> warnings;
  };

  Result<Requirements> requirements(Action action, std::vector<std::string> ids) const {
    const PlanContext ctx = context();
    PlannerState state(ctx, action);
    RequirementPass pass;
    // All the ids are marked as requested before the first is planned, so the pass for the first
    // already knows of the last.
    pass.requested.insert(ids.begin(), ids.end());
    for (const std::string& id : ids) {
      if (auto done = plan_requirements(state, id, false, pass); !done) {
        return std::unexpected(done.error());
      }
    }
    // Runs after the loop, and for a removal only; it is handed the same results list that the
    // loop's pass carries.
    if (action == Action::remove) plan_dependants(state, pass.results);
    // The warnings are moved out of the state, so nothing may use it after this.
    return Requirements{std::move(pass.results), std::move(state.warnings)};
  }
};

// One name per step, in plan order and with repeats kept, so a test can compare a whole plan with
// a short list.
inline std::vector<std::string> ops(const Plan& plan) {
  std::vector<std::string> out;
  for (const Step& s : plan.steps) out.emplace_back(step_op(s));
  return out;
}

// Only the message texts are kept, in their order; two warnings that differ in other fields look
// the same here.
inline std::vector<std::string> messages(std::span<const PlanWarning> warnings) {
  std::vector<std::string> out;
  for (const PlanWarning& w : warnings) out.push_back(w.message);
  return out;
}

}  // namespace orvn::planner_test
