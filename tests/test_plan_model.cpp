// The plan record and its finishing: step order, download hosts and size,
// the REAPER program note, and warnings that are never repeated.
#include <gtest/gtest.h>

#include <limits>

#include "net/url.hpp"
#include "plan/plan.hpp"

namespace orvn {
namespace {

// Checks how finish_plan completes a plan from its raw steps: it moves downloads and extractions
// to the front, collects the hosts, adds up the known sizes and may append a REAPER note. Most
// cases go through finished(), which builds a plan, finishes it and returns it for comparison by
// value. The host lookup is passed in as a callback, and the tests use both a shared UrlHosts
// reader and the plain fetched_url_host, which must agree. Warnings pushed one at a time through
// push_warning are checked separately.
step::Download download(std::string url, std::optional<std::uint64_t> size = std::nullopt) {
  return {std::move(url), std::nullopt, "stage", size};
}

// The reversible flag is the part that matters here: false is what makes finishing add the REAPER
// note.
step::RunReaperInstaller installer(bool reversible) {
  return {"reaper.tar.xz", false, "/opt/REAPER", reversible};
}

Plan finished(std::vector<Step> steps, std::vector<PlanWarning> warnings = {}) {
  Plan plan = new_plan("p-0123456789ab", "Update");
  plan.steps = std::move(steps);
  plan.warnings = std::move(warnings);
  UrlHosts hosts;
  // The reader is captured by reference and shared by all the URLs of this one plan, so what it
  // learns from one URL can be used for the next but does not reach another plan.
  finish_plan(plan, [&hosts](std::string_view url) { return hosts.fetched_host(url); });
  return plan;
}

const PlanWarning kReaperNote{std::string(kNotReversibleMessage), "reaper",
                              PlanWarningKind::not_reversible};

TEST(PlanModel, EmptyPlanFinishesEmpty) {
  Plan plan = new_plan("standard", "Add X to ReaPack");
  EXPECT_EQ(plan.install_id, "standard");
  EXPECT_EQ(plan.title, "Add X to ReaPack");
  finish_plan(plan, fetched_url_host);
  // Comparing the whole plan shows that finishing invents nothing: no hosts, no warnings and a
  // byte total of 0.
  EXPECT_EQ(plan, (Plan{"standard", "Add X to ReaPack", {}, {}, {}, {}, 0}));
}

// The move is stable. The extraction keeps its place between the two downloads, after the one that
// fills its stage "one", and the removal stays ahead of the placement.
TEST(PlanModel, DownloadsAndExtractionsComeFirstInPlannedOrder) {
  const Plan plan =
      finished({step::RemoveFile{"Scripts/old.lua"},
                step::Download{"https://a.example/1", std::nullopt, "one", 1},
                step::PlaceFile{"one", "Scripts/one.lua", ""}, step::Extract{"one", "x"},
                step::Download{"https://a.example/2", std::nullopt, "two", 2}});
  const std::vector<Step> expected{
      step::Download{"https://a.example/1", std::nullopt, "one", 1}, step::Extract{"one", "x"},
      step::Download{"https://a.example/2", std::nullopt, "two", 2},
      step::RemoveFile{"Scripts/old.lua"}, step::PlaceFile{"one", "Scripts/one.lua", ""}};
  EXPECT_EQ(plan.steps, expected);

  // Splitting a finished plan cuts it after its leading downloads and extractions, here 3 steps
  // and then 2.
  auto [first, rest] = partition_download_steps(plan.steps);
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(rest.size(), 2u);
}

TEST(PlanModel, HostsAreDistinctLowerCaseAndSortedByBytes) {
  const Plan plan =
      finished({download("https://Example.COM/a.lua"), download("https://example.com/b.lua"),
                download("https://b.example/c.lua"), download("https://[::1]:8443/d.lua"),
                download("not a url"), download("file:///tmp/e.lua"), download(""),
                step::ReapackRemote{"R", "https://other.example/index.xml"}});
  // The two spellings of example.com merge, and the port 8443 is dropped from the IPv6 host. By
  // byte value "[" sorts before "b". The URL of the repository step adds no host, since just
  // downloads are counted.
  EXPECT_EQ(plan.hosts, (std::vector<std::string>{"[::1]", "b.example", "example.com"}));
  EXPECT_EQ(plan.steps.size(), 8u) << "a URL without a host costs only its host entry";

  // Hosts are read once per URL start; each URL still gets exactly the host
  // (or none) that parsing it alone gives.
  const std::vector<std::string> urls{
      "https:///a.example/x", "https:///b.example/y", "https://c.example\\z",
      "https://c.example?q", "https://h.example/\x01", "https://h.example/ok", "https://d.example:443/1",
      "https://d.example:99999/2", "https://d.example:99999/3", "https://e.example/1", "http://E.example/2",
      "https://user@f.example/a b", "https://f.example#x", "HTTPS://G.example/1"};
  std::vector<Step> steps;
  std::vector<std::string> one_by_one;
  // Several URLs share a start but differ later, such as h.example followed by a control character
  // or by "ok", and d.example with a port beyond 65535. An answer remembered for the start must
  // not be handed to a URL that would parse differently by itself.
  for (const std::string& url : urls) {
    steps.push_back(download(url));
    if (auto host = fetched_url_host(url)) one_by_one.push_back(*host);
  }
  // The plan's hosts are sorted and distinct, so the expected list needs the same shape. The sort
  // has to come first because unique drops neighbouring repeats only.
  std::ranges::sort(one_by_one);
  one_by_one.erase(std::ranges::unique(one_by_one).begin(), one_by_one.end());
  EXPECT_EQ(finished(steps).hosts, one_by_one);
}

// No download fetches a URL of another scheme, so its host is nothing to
// approve (the step's view still shows where it points).
TEST(PlanModel, HostsComeFromHttpsDownloadsOnly) {
  const Plan plan = finished({download("http://stash.example/27310/a.ReaperThemeZip"),
                              download("https://b.example/x"), download("HTTP://c.example/y"),
                              download("ftp://d.example/z"), download("HTTPS://e.example/z"),
                              download(" http://f.example/ lead")});
  EXPECT_EQ(plan.hosts, (std::vector<std::string>{"b.example", "e.example"}));
}

// A download without a size adds nothing, so 10, unknown and 32 give 42. In the second case
// wrapping would turn the maximum plus 5 into 4.
TEST(PlanModel, DownloadBytesSumKnownSizesOnly) {
  EXPECT_EQ(finished({download("https://a.example/1", 10), download("https://a.example/2"),
                      download("https://a.example/3", 32)})
                .download_bytes,
            42u);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(finished({download("https://a.example/1", kMax), download("https://a.example/2", 5)})
                .download_bytes,
            kMax)
      << "an absurd size hint saturates instead of wrapping to a small number";
}

// The steps include an irreversible installer and two sized downloads, so a second pass that
// appended the note again, or added 10 bytes to the earlier total, would show up here.
TEST(PlanModel, FinishingAgainChangesNothing) {
  Plan plan = finished({step::StateRemove{"x"}, download("https://a.example/1", 7),
                        installer(false), download("https://b.example/2", 3)});
  const Plan once = plan;
  finish_plan(plan, fetched_url_host);
  EXPECT_EQ(plan, once);
}

// The note is recognised by its kind and not by its text or component: other_note has different
// wording and no component, yet it stops a second one. Two irreversible installers share one note,
// placed after the warnings that were already there.
TEST(PlanModel, IrreversibleInstallerAddsOneNoteAtTheEnd) {
  const PlanWarning earlier{"Added a dependency.", "sws", PlanWarningKind::added_dependency};
  const PlanWarning other_note{"Some other text", std::nullopt, PlanWarningKind::not_reversible};
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<PlanWarning> before;
    std::vector<PlanWarning> after;
  };
  const Case cases[] = {
      {"reversible installer", {installer(true)}, {earlier}, {earlier}},
      {"no installer", {download("https://a.example/1")}, {}, {}},
      {"two irreversible installers",
       {installer(false), installer(true), installer(false)},
       {earlier},
       {earlier, kReaperNote}},
      {"already noted", {installer(false)}, {other_note}, {other_note}},
  };
  for (const Case& c : cases) EXPECT_EQ(finished(c.steps, c.before).warnings, c.after) << c.name;
}

// A repeat must match in message, component id and kind. Six pushes leave four warnings, in the
// order they first came: changing just the kind, or just the component, makes a new one, and no
// component differs from a named one.
TEST(PlanModel, PushWarningDropsOnlyExactRepeats) {
  Plan plan = new_plan("standard", "");
  const PlanWarning a{"Pinned; left out.", "sws", PlanWarningKind::pinned_skipped};
  push_warning(plan, a);
  push_warning(plan, a);
  push_warning(plan, {"Pinned; left out.", "sws", PlanWarningKind::foreign_owner});
  push_warning(plan, {"Pinned; left out.", std::nullopt, PlanWarningKind::pinned_skipped});
  push_warning(plan, {"Pinned; left out.", std::nullopt, PlanWarningKind::pinned_skipped});
  push_warning(plan, {"Pinned; left out.", "reaimgui", PlanWarningKind::pinned_skipped});
  EXPECT_EQ(plan.warnings,
            (std::vector<PlanWarning>{
                a,
                {"Pinned; left out.", "sws", PlanWarningKind::foreign_owner},
                {"Pinned; left out.", std::nullopt, PlanWarningKind::pinned_skipped},
                {"Pinned; left out.", "reaimgui", PlanWarningKind::pinned_skipped}}));
}

TEST(PlanModel, WarningKindsKeepTheirNumbersAndTexts) {
  const auto& names = json::EnumNames<PlanWarningKind>::names;
  // Adding a kind means raising this number as well. The loop then checks that entry i of the name
  // table belongs to the enumerator with value i, so inserting a kind in the middle without moving
  // its table row fails.
  ASSERT_EQ(names.size(), 12u);
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(static_cast<std::size_t>(names[i].first), i);
  EXPECT_EQ(json::write_value(PlanWarningKind::unknown_version), "unknown_version");
  EXPECT_EQ(json::write_value(PlanWarningKind::workspace_skipped), "workspace_skipped");
  EXPECT_EQ(json::write_value(PlanWarningKind::unavailable_skipped), "unavailable_skipped");
}

}  // namespace
}  // namespace orvn
