// What the planner may read about one installation, the questions it may ask
// about the installation's files, and the working record of one planning run.
// The planner only reads: nothing here writes a file, opens a connection or
// changes the context.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "catalog/installed.hpp"
#include "catalog/refresh.hpp"
#include "catalog/rows.hpp"
#include "manager/install.hpp"
#include "manager/version.hpp"
#include "plan/plan.hpp"
#include "planner/action.hpp"

namespace orvn {

// The planner's questions about the installation's files. Every operation
// only reads and never fails: what cannot be read answers empty, none or 0.
class PlannerHost {
 public:
  virtual ~PlannerHost() = default;

  // The paths, relative to the resource folder, that the installation
  // records for the component: its own ReaPack registry entry's files, else
  // its record in the installation's state file.
  virtual std::vector<std::string> component_files(std::string_view id) const = 0;
  // The SHA-256 of a file's bytes as 64 lower-case hex digits.
  virtual std::optional<std::string> file_sha256(const std::filesystem::path& path) const = 0;
  // The action-section bits ReaPack records for that path among the files of
  // the component's own registry entry, "\" and "/" counting as equal.
  virtual std::int64_t registry_file_main(std::string_view id, std::string_view path) const = 0;
  // The checksum the component's state record keeps beside that exact path.
  virtual std::optional<std::string> recorded_checksum(std::string_view id,
                                                       std::string_view path) const = 0;
  // The registry entry owning the first target of the component's newest
  // release that has an owner, whether that is the component itself or not.
  virtual std::optional<RegistryKey> registry_owner(std::string_view id) const = 0;
};

// The host of an installation that has no files yet.
class EmptyPlannerHost final : public PlannerHost {
 public:
  std::vector<std::string> component_files(std::string_view) const override { return {}; }
  std::optional<std::string> file_sha256(const std::filesystem::path&) const override {
    return std::nullopt;
  }
  std::int64_t registry_file_main(std::string_view, std::string_view) const override { return 0; }
  std::optional<std::string> recorded_checksum(std::string_view,
                                               std::string_view) const override {
    return std::nullopt;
  }
  std::optional<RegistryKey> registry_owner(std::string_view) const override {
    return std::nullopt;
  }
};

// Everything the command layer hands the planner for one installation. The
// catalog, the rows and the host are borrowed for one planning run.
struct PlanContext {
  // Components whose files owned by another ReaPack package may be taken over.
  std::vector<std::string> replace_foreign;
  // Components whose missing requirements are not added.
  std::vector<std::string> skip_requires;
  Install install;
  // Entries (the first with an id counts, through `first_by_id`) and package groups.
  const Catalog& catalog;
  // The REAPER row first; the first row with an id counts.
  std::span<const ComponentRow> rows;
  // The maker's index name as the catalog knows it; empty without one.
  std::string maker_index;
  const PlannerHost& host;
  bool include_prerelease = false;
  // False only when the registry exists and may not be written.
  bool registry_writable = true;
};

// The working record of one planning run. The lookups the run repeats per
// id are hashed once here, so no step scans the rows or groups per id.
class PlannerState {
 public:
  PlannerState(const PlanContext& context, Action action);
  PlannerState(const PlannerState&) = delete;
  PlannerState& operator=(const PlannerState&) = delete;

  // Raised before the plan record exists; they become its first warnings.
  std::vector<PlanWarning> warnings;
  // What `component_files` reported for each planned component before the change.
  std::vector<std::vector<std::string>> previous_files;
  const PlanContext& context;
  std::unordered_set<std::string> theme_ids;
  // Index names that already have a reapack_remote step in this plan.
  std::unordered_set<std::string> added_remotes;
  // The path keys of every target the planned components place.
  std::unordered_set<std::string> claimed_paths;
  bool include_unknown = false;
  bool profile = false;
  bool ui_setup = false;
  bool maker_remote_planned = false;
  // The request stands for many components: one that cannot be installed
  // here (no release for this platform, a file offered only over http) is
  // left out with a warning instead of failing or blocking the whole plan.
  bool leave_out_unavailable = false;
  // The components left out so during the component steps.
  std::unordered_set<std::string> left_out;
  Action action;

  const CatalogEntry* entry(std::string_view id) const { return context.catalog.find(id); }
  // The catalog name of the id, else the id itself.
  std::string name_or_id(std::string_view id) const;
  const ComponentRow* row(std::string_view id) const;
  // The first package group that lists the id.
  const PackageGroup* group_of(std::string_view id) const;
  bool replaces_foreign(std::string_view id) const { return replace_foreign_.contains(id); }
  // `push_warning` for the plan of this run: the plan's warnings are hashed
  // as they come, so a push does not compare against every earlier one.
  void push_warning(Plan& plan, PlanWarning warning);
  bool skips_requirement(std::string_view id) const { return skip_requires_.contains(id); }

 private:
  using IdSet = std::unordered_set<std::string_view, TextHash, std::equal_to<>>;
  std::unordered_map<std::string_view, const ComponentRow*, TextHash, std::equal_to<>> rows_;
  std::unordered_map<std::string_view, const PackageGroup*, TextHash, std::equal_to<>> groups_;
  IdSet replace_foreign_;
  IdSet skip_requires_;
  std::unordered_set<std::string> warning_keys_;
  std::size_t warnings_hashed_ = 0;  // the plan's warnings already in warning_keys_
};

// The path trimmed of white space, every "\" turned into "/": the form in
// which targets are placed and removed.
std::string slash_separated(std::string_view path);
// slash_separated and lower-cased: two paths name the same file when their
// keys are equal.
std::string path_key(std::string_view path);
// The ids without repetitions, first occurrences in order.
std::vector<std::string> collect_id_set(std::span<const std::string> ids);
void push_unique_id(std::vector<std::string>& list, std::string_view id);
// None when absent or blank.
std::optional<std::string> trimmed_text(const std::optional<std::string>& text);
// The package name ReaPack records the entry under, in the index of that name.
std::string reapack_package_name(const CatalogEntry& entry, std::string_view index_name);
// Before a script file is removed: its actions are dropped from every
// key-map section a script can be registered in.
void plan_script_key_removal(Plan& plan, std::string_view path);
// The paths, once each by key, whose key is neither empty nor claimed;
// trimmed and with "/" separators, letter case kept.
std::vector<std::string> paths_not_claimed(std::span<const std::string> paths,
                                           const std::unordered_set<std::string>& claimed_keys);
// The row of the id exists and records an installed version equal to `version`.
bool installed_version_equals(const PlannerState& state, std::string_view id,
                              const Version& version);

// Other "unknown component: {id}".
CoreError unknown_component(std::string_view id);

// True for a row whose status says the component is installed in some version.
bool is_installed_status(EntryStatus status);

}  // namespace orvn
