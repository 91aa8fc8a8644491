/*
 * Converts a plan into the view the pages read and writes that view as JSON. Steps are translated
 * one by one through a visitor for their detail text, with one host lookup object passed along for
 * the whole plan. The blocked reason and the unapproved hosts stay empty here, since they depend
 * on the machine and the settings and are filled in by the pre-flight. The JSON writer estimates
 * its size first so the text rarely has to be reallocated.
 */
#include "plan_view.hpp"

#include <fmt/format.h>

#include <variant>

#include "exec/step_title.hpp"
#include "net/url.hpp"

namespace orvn::app {

namespace {

// Picks the one text that says what a step acts on: a URL, a folder, a target file or a setting.
struct Detail {
  std::optional<std::string> operator()(const step::Download& s) const { return s.url; }
  std::optional<std::string> operator()(const step::RunReaperInstaller& s) const {
    return s.target_dir;
  }
  std::optional<std::string> operator()(const step::PlaceFile& s) const { return s.target; }
  std::optional<std::string> operator()(const step::RemoveFile& s) const { return s.target; }
  std::optional<std::string> operator()(const step::IniSet& s) const {
    // A file f, section s, key k and value 1 give "f [s] k=1".
    return fmt::format("{} [{}] {}={}", s.file, s.section, s.key, s.value);
  }
  // Overload resolution prefers the exact step types above, so this catches the rest. A new step
  // kind therefore compiles without a detail and shows none until it gets an overload.
  std::optional<std::string> operator()(const auto&) const { return std::nullopt; }
};

}  // namespace

StepView step_view(const Step& step, UrlHosts& hosts) {
  const auto* download = std::get_if<step::Download>(&step);
  std::optional<std::string> host;
  if (download != nullptr) {
    // An empty host means the URL gave none; the field then stays unset instead of holding an
    // empty text.
    if (std::string parsed = hosts.host(download->url); !parsed.empty()) host = std::move(parsed);
  }
  // Only a download can carry a size, and even its hint may be absent; other steps leave bytes
  // unset.
  return StepView{.bytes = download ? download->size_hint : std::nullopt,
                  .detail = std::visit(Detail{}, step),
                  .host = std::move(host),
                  .label = step_title(step),
                  .op = std::string(step_op(step))};
}

std::vector<WarningView> plan_warnings_json(const std::vector<PlanWarning>& warnings) {
  std::vector<WarningView> views;
  views.reserve(warnings.size());
  for (const PlanWarning& w : warnings) {
    views.push_back(WarningView{.componentId = w.component_id,
                                .kind = std::string(json::Codec<PlanWarningKind>::text(w.kind)),
                                .message = w.message});
  }
  return views;
}

namespace {

// Each text with its quotes and the comma after it; each record with its keys.
constexpr std::size_t kTextExtra = 3;
constexpr std::size_t kStepKeys = 64;
constexpr std::size_t kWarningKeys = 48;
constexpr std::size_t kViewKeys = 256;

// A text of 10 characters counts as 13. Escaping is not counted, so a text with many quotes or
// backslashes can need more.
std::size_t text_room(const std::string& text) { return text.size() + kTextExtra; }
std::size_t text_room(const std::optional<std::string>& text) {
  return text ? text_room(*text) : kTextExtra;
}
std::size_t texts_room(const std::vector<std::string>& texts) {
  std::size_t room = 0;
  for (const std::string& text : texts) room += text_room(text);
  return room;
}

// An estimate, not a limit: it only sizes the reservation, and the string still grows if the JSON
// turns out longer.
std::size_t json_room(const PlanView& view) {
  // The hosts count twice because the unapproved ones are a subset of them, so the second share
  // covers that list even when none is approved.
  std::size_t room = kViewKeys + text_room(view.blocked) + texts_room(view.components) +
                     2 * texts_room(view.hosts) + text_room(view.id) +
                     text_room(view.installId) + text_room(view.title);
  for (const StepView& s : view.steps) {
    room += kStepKeys + text_room(s.detail) + text_room(s.host) + text_room(s.label) +
            text_room(s.op);
  }
  for (const WarningView& w : view.warnings) {
    room += kWarningKeys + text_room(w.componentId) + text_room(w.kind) + text_room(w.message);
  }
  return room;
}

}  // namespace

std::string plan_view_json(const PlanView& view) {
  std::string out;
  out.reserve(json_room(view));
  json::append_json(out, view, {});
  return out;
}

PlanView plan_view(const std::string& plan_id, const Plan& plan) {
  PlanView view{.blocked = std::nullopt,
                .components = plan.components,
                .downloadBytes = plan.download_bytes,
                .hosts = plan.hosts,
                .id = plan_id,
                .installId = plan.install_id,
                .steps = {},
                .title = plan.title,
                .unapprovedHosts = {},
                .warnings = plan_warnings_json(plan.warnings)};
  view.steps.reserve(plan.steps.size());
  // Shared by the steps of this plan and dropped with the call, so nothing it holds carries over
  // to another plan.
  UrlHosts hosts;
  for (const Step& step : plan.steps) view.steps.push_back(step_view(step, hosts));
  return view;
}

}  // namespace orvn::app
