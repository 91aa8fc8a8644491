// The catalog seen from one installation: a row per component with its
// status, a row per installation, and the overview with its counts and
// health figure. The pages show these records and the planner works from
// the same rows. Member names are the keys of their JSON forms.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/installed.hpp"
#include "catalog/refresh.hpp"
#include "manager/install.hpp"
#include "manager/platform.hpp"
#include "net/url.hpp"
#include "sources/component_kind.hpp"

namespace orvn {

// In this order; the order is also each status's number.
enum class EntryStatus {
  not_installed,
  up_to_date,
  update_available,
  newer_than_online,
  unknown,
  foreign,
  unsupported,
};

std::string_view entry_status_text(EntryStatus status);

struct ComponentRow {
  std::string id;
  std::string name;
  ComponentKind kind = ComponentKind::Other;
  std::optional<std::string> category;
  // The first package group of the catalog that lists this id, and its title.
  std::optional<std::string> group;
  std::optional<std::string> groupTitle;
  std::optional<std::string> description;
  // "?" when installed in a version nobody can tell; absent when not installed.
  std::optional<std::string> installed;
  // The newest applicable release's version, changelog and time.
  std::optional<std::string> online;
  EntryStatus status = EntryStatus::not_installed;
  bool pinned = false;
  bool essential = false;
  bool pellwick = false;
  std::optional<std::string> owner;
  std::optional<std::string> changelog;
  std::optional<std::string> time;
  std::vector<std::string> targets;  // empty for REAPER
  std::optional<std::string> sourceHost;
  std::optional<std::string> homepage;
  std::vector<std::string> requires_;  // `requires` is a keyword
  bool missingFiles = false;
  bool thirdParty = false;
  bool operator==(const ComponentRow&) const = default;
};

struct InstallRow {
  std::string id;
  std::string label;
  InstallKind kind{};
  Platform platform{};
  std::optional<std::string> programDir;
  std::string resourceDir;
  bool missing = false;  // the resource folder does not exist
  bool running = false;
  // Set by the overview only.
  std::optional<std::string> reaperVersion;
  std::uint64_t updates = 0;
  bool operator==(const InstallRow&) const = default;
};

struct StatusCounts {
  std::uint64_t upToDate = 0;
  std::uint64_t updates = 0;
  std::uint64_t notInstalled = 0;
  std::uint64_t unknown = 0;
  std::uint64_t total = 0;
  bool operator==(const StatusCounts&) const = default;
};

struct Overview {
  InstallRow install;
  ComponentRow reaper;
  std::vector<ComponentRow> components;  // catalog order, REAPER not among them
  StatusCounts counts;
  std::uint32_t health = 100;  // 0 to 100
  std::vector<SourceInfo> sources;
};

// The status of an entry from what is installed and the release that applies.
EntryStatus entry_status(const std::optional<InstalledInfo>& installed,
                         const Release* newest_applicable);

ComponentRow component_row(std::span<const PackageGroup> groups, const CatalogEntry& entry,
                           const std::optional<InstalledInfo>& installed, bool pinned,
                           bool include_prereleases);
// The same, for one of many rows of one catalog, through lookups they share.
struct RowLookups;
ComponentRow component_row(std::span<const PackageGroup> groups, const CatalogEntry& entry,
                           const std::optional<InstalledInfo>& installed, bool pinned,
                           bool include_prereleases, RowLookups& lookups);
// The row as if nothing of the entry were installed and it were not pinned.
ComponentRow component_row_for_update(const Catalog& catalog, const CatalogEntry& entry,
                                      bool include_prereleases);
// Whether REAPER runs from the installation's program folder (never for an
// installation without one).
bool reaper_runs_from(const Install& install);
// `running` as already looked up, or looked up here.
InstallRow install_row(const Install& install, std::uint64_t updates,
                       std::optional<bool> running = std::nullopt);
Overview build_overview(const Catalog& catalog, const Install& install,
                        std::span<const std::string> pins, bool include_prereleases);
// The same from the installation's registry and state already read.
Overview build_overview(const Catalog& catalog, const Install& install,
                        std::span<const std::string> pins, bool include_prereleases,
                        InstalledContext& context);
// REAPER's row and the components' rows of that overview, without the
// installation's own row, which looks for a running REAPER.
struct OverviewRows {
  ComponentRow reaper;
  std::vector<ComponentRow> components;  // catalog order, REAPER not among them
};
OverviewRows overview_rows(const Catalog& catalog, const Install& install,
                           std::span<const std::string> pins, bool include_prereleases,
                           InstalledContext& context);

// Comes from a ReaPack index other than the two built-in repositories.
bool is_third_party_entry(const CatalogEntry& entry);

// is_third_party_entry over a whole catalog, working out each index URL's
// key once; an index's entries follow one another, so the last answer is
// kept at hand.
class ThirdPartyTest {
 public:
  bool operator()(const CatalogEntry& entry);

 private:
  std::unordered_map<std::string, bool, TextHash, std::equal_to<>> by_url_;
  const std::pair<const std::string, bool>* last_ = nullptr;
};

// What the rows of one catalog share: each index URL's answer and each
// origin's host are worked out once.
struct RowLookups {
  UrlHosts hosts;
  ThirdPartyTest third_party;
};

}  // namespace orvn

namespace orvn::json {

// The result records below are only ever written, so these two write
// their texts and read nothing.
template <>
struct Codec<ComponentKind> {
  static std::string_view text(ComponentKind kind) { return component_kind_text(kind); }
  static Out write(ComponentKind kind) { return std::string(text(kind)); }
};
template <>
struct Codec<EntryStatus> {
  static std::string_view text(EntryStatus status) { return entry_status_text(status); }
  static Out write(EntryStatus status) { return std::string(text(status)); }
};

template <>
struct Codec<ComponentRow> : StructCodec<ComponentRow, Codec<ComponentRow>> {
  using R = ComponentRow;
  static constexpr std::string_view expected = "struct ComponentRow";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("name", &R::name),
      field("kind", &R::kind),
      field("category", &R::category),
      field("group", &R::group),
      field("groupTitle", &R::groupTitle),
      field("description", &R::description),
      field("installed", &R::installed),
      field("online", &R::online),
      field("status", &R::status),
      field("pinned", &R::pinned),
      field("essential", &R::essential),
      field("pellwick", &R::pellwick),
      field("owner", &R::owner),
      field("changelog", &R::changelog),
      field("time", &R::time),
      field("targets", &R::targets),
      field("sourceHost", &R::sourceHost),
      field("homepage", &R::homepage),
      field("requires", &R::requires_),
      field("missingFiles", &R::missingFiles),
      field("thirdParty", &R::thirdParty),
  };
};

template <>
struct Codec<InstallRow> : StructCodec<InstallRow, Codec<InstallRow>> {
  using R = InstallRow;
  static constexpr std::string_view expected = "struct InstallRow";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("label", &R::label),
      field("kind", &R::kind),
      field("platform", &R::platform),
      field("programDir", &R::programDir),
      field("resourceDir", &R::resourceDir),
      field("missing", &R::missing),
      field("running", &R::running),
      field("reaperVersion", &R::reaperVersion),
      field("updates", &R::updates),
  };
};

template <>
struct Codec<StatusCounts> : StructCodec<StatusCounts, Codec<StatusCounts>> {
  using R = StatusCounts;
  static constexpr std::string_view expected = "struct StatusCounts";
  static constexpr auto fields =
      std::tuple{field("upToDate", &R::upToDate), field("updates", &R::updates),
                 field("notInstalled", &R::notInstalled), field("unknown", &R::unknown),
                 field("total", &R::total)};
};

template <>
struct Codec<Overview> : StructCodec<Overview, Codec<Overview>> {
  using R = Overview;
  static constexpr std::string_view expected = "struct Overview";
  static constexpr auto fields =
      std::tuple{field("install", &R::install),       field("reaper", &R::reaper),
                 field("components", &R::components), field("counts", &R::counts),
                 field("health", &R::health),         field("sources", &R::sources)};
};

}  // namespace orvn::json
