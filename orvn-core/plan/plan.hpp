// A plan: everything one change to one installation will do, what the user
// should know before approving it, and which download hosts and how many
// bytes it needs. Every producer of plans finishes them the same way here.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "plan/step.hpp"

namespace orvn {

// The order is fixed: the kinds' numbers and texts are part of the plan view.
enum class PlanWarningKind {
  not_reversible,
  added_dependency,
  foreign_owner,
  unknown_version,  // also the registry-not-writable note, which the pages show as information
  no_checksum,
  needs_elevation,
  actions_pending,
  pinned_skipped,
  dependent_installed,
  requires_skipped,
  workspace_skipped,
  unavailable_skipped,
};

struct PlanWarning {
  std::string message;  // shown as it is
  std::optional<std::string> component_id;
  PlanWarningKind kind{};
  bool operator==(const PlanWarning&) const = default;
};

struct Plan {
  std::string install_id;  // for a new installation, the id it will receive
  std::string title;
  std::vector<std::string> components;  // in planning order
  std::vector<Step> steps;              // once finished, downloads and extractions come first
  std::vector<PlanWarning> warnings;    // in the order raised
  std::vector<std::string> hosts;       // distinct hosts of https downloads, sorted by bytes
  std::uint64_t download_bytes = 0;     // known sizes only
  // The names of planned components with a file offered only over http,
  // which no download fetches: such a plan cannot be applied.
  std::vector<std::string> http_only;
  bool operator==(const Plan&) const = default;
};

inline constexpr std::string_view kNotReversibleMessage =
    "The REAPER program update cannot be undone here; Undo only restores settings and packages.";

Plan new_plan(std::string install_id, std::string title);

// Drops a warning the plan already holds (same kind, component and message).
void push_warning(Plan& plan, PlanWarning warning);

// How a plan learns the host a download URL contacts; nothing for a URL no
// download fetches or one without a host. URLs are the network code's to
// read: producers pass a UrlHosts's fetched_host (net/url.hpp), which reads
// each of a plan's few origins once.
using DownloadHostOf = std::function<std::optional<std::string>(std::string_view url)>;

// The last thing done to every plan: downloads and extractions first (each
// group keeps its order), hosts (of the https downloads, as `host_of` reads
// them) and download size from the download steps, and the one note that a
// REAPER program update cannot be taken back.
void finish_plan(Plan& plan, const DownloadHostOf& host_of);

// The download and extract steps, then all others; each group keeps its order.
std::pair<std::vector<Step>, std::vector<Step>> partition_download_steps(std::vector<Step> steps);

}  // namespace orvn

namespace orvn::json {

template <>
struct EnumNames<PlanWarningKind> {
  using K = PlanWarningKind;
  static constexpr std::array names{
      std::pair{K::not_reversible, std::string_view("not_reversible")},
      std::pair{K::added_dependency, std::string_view("added_dependency")},
      std::pair{K::foreign_owner, std::string_view("foreign_owner")},
      std::pair{K::unknown_version, std::string_view("unknown_version")},
      std::pair{K::no_checksum, std::string_view("no_checksum")},
      std::pair{K::needs_elevation, std::string_view("needs_elevation")},
      std::pair{K::actions_pending, std::string_view("actions_pending")},
      std::pair{K::pinned_skipped, std::string_view("pinned_skipped")},
      std::pair{K::dependent_installed, std::string_view("dependent_installed")},
      std::pair{K::requires_skipped, std::string_view("requires_skipped")},
      std::pair{K::workspace_skipped, std::string_view("workspace_skipped")},
      std::pair{K::unavailable_skipped, std::string_view("unavailable_skipped")},
  };
};

}  // namespace orvn::json
