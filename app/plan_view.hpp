// The plan as the pages see it in the plan drawer: one line per step, the
// warnings, the download hosts and sizes, and why applying is blocked now.
//
// Written as JSON maps: every object's keys come out in ascending byte order,
// which is the order the fields are declared in here.
//
//   PlanView  {"blocked", "components", "downloadBytes", "hosts", "id",
//              "installId", "steps", "title", "unapprovedHosts", "warnings"}
//   StepView  {"bytes", "detail", "host", "label", "op"}
//   warning   {"componentId", "kind", "message"}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "net/url.hpp"
#include "plan/plan.hpp"

namespace orvn::app {

struct StepView {
  std::optional<std::uint64_t> bytes;  // a download's announced size
  std::optional<std::string> detail;   // a second line, for some kinds only
  std::optional<std::string> host;     // a download's host; null when its URL has none
  std::string label;                   // the step's title
  std::string op;                      // the step's kind, and nothing else of the step
};

struct WarningView {
  std::optional<std::string> componentId;
  std::string kind;
  std::string message;
};

struct PlanView {
  std::optional<std::string> blocked;  // the one reason applying must wait, or null
  std::vector<std::string> components;
  std::uint64_t downloadBytes = 0;
  std::vector<std::string> hosts;
  std::string id;
  std::string installId;
  std::vector<StepView> steps;
  std::string title;
  std::vector<std::string> unapprovedHosts;  // in the order of hosts
  std::vector<WarningView> warnings;
};

// Hosts come through `hosts`, which parses each URL origin of a plan once.
StepView step_view(const Step& step, UrlHosts& hosts);
std::vector<WarningView> plan_warnings_json(const std::vector<PlanWarning>& warnings);

// The view without its pre-flight: "blocked" null and no unapproved host.
PlanView plan_view(const std::string& plan_id, const Plan& plan);

// The view's compact JSON. A plan of thousands of steps is megabytes of
// text: its room is made once, from the lengths of the view's texts, rather
// than at every doubling of the text.
std::string plan_view_json(const PlanView& view);

}  // namespace orvn::app

namespace orvn::json {

template <>
struct Codec<app::StepView> : StructCodec<app::StepView, Codec<app::StepView>> {
  static constexpr std::string_view expected = "struct StepView";
  static constexpr auto fields = std::tuple{
      field("bytes", &app::StepView::bytes), field("detail", &app::StepView::detail),
      field("host", &app::StepView::host), field("label", &app::StepView::label),
      field("op", &app::StepView::op)};
};

template <>
struct Codec<app::WarningView> : StructCodec<app::WarningView, Codec<app::WarningView>> {
  static constexpr std::string_view expected = "struct WarningView";
  static constexpr auto fields = std::tuple{field("componentId", &app::WarningView::componentId),
                                            field("kind", &app::WarningView::kind),
                                            field("message", &app::WarningView::message)};
};

template <>
struct Codec<app::PlanView> : StructCodec<app::PlanView, Codec<app::PlanView>> {
  static constexpr std::string_view expected = "struct PlanView";
  static constexpr auto fields = std::tuple{
      field("blocked", &app::PlanView::blocked),
      field("components", &app::PlanView::components),
      field("downloadBytes", &app::PlanView::downloadBytes),
      field("hosts", &app::PlanView::hosts),
      field("id", &app::PlanView::id),
      field("installId", &app::PlanView::installId),
      field("steps", &app::PlanView::steps),
      field("title", &app::PlanView::title),
      field("unapprovedHosts", &app::PlanView::unapprovedHosts),
      field("warnings", &app::PlanView::warnings)};
};

}  // namespace orvn::json
