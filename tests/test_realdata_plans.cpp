// Whole plans for a copy of a real REAPER installation (a portable folder
// with ReaPack's registry of 1,992 packages) against the catalog of the
// eight indexes its ReaPack had cached and a REAPER page offering 7.29.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "manager/digest.hpp"
#include "manager/paths.hpp"
#include "planner/build.hpp"
#include "planner/install_host.hpp"
#include "support/real_catalog.hpp"
#include "support/sqlite_cli.hpp"
#include "support/testutil.hpp"

namespace orvn {
namespace {

namespace fs = std::filesystem;

// Each pair is a URL and the body given for it: the download page and the list of its hashes. The
// list must name the same four files as the links of the page.
std::vector<std::pair<std::string, std::string>> reaper_pages() {
  const std::string page = R"(<html><body><h1>REAPER 7.29</h1>
<a href="files/7.x/reaper729_x64-install.exe">Windows x64</a>
<a href="files/7.x/reaper729_linux_x86_64.tar.xz">Linux</a>
<a href="files/7.x/reaper729_linux_aarch64.tar.xz">Linux ARM</a>
<a href="files/7.x/reaper729_linux_armv7l.tar.xz">Linux ARMv7</a>
</body></html>)";
  std::string sums;
  for (const char* file : {"reaper729_x64-install.exe", "reaper729_linux_x86_64.tar.xz",
                           "reaper729_linux_aarch64.tar.xz", "reaper729_linux_armv7l.tar.xz"}) {
    // There is no installer content here, so the digest is taken of the file name. It only has to
    // look like a SHA-256, and the line has the digest, two spaces and the name, as sha256sum
    // prints it.
    sums += sha256_hex(file) + "  " + file + "\n";
  }
  return {{"https://www.reaper.fm/download.php", page},
          {"https://www.reaper.fm/download.php?hashes=1", sums}};
}

// What an awk over the download URLs gives as hosts: the third "/" field, lower-cased, sorted, once.
std::vector<std::string> awk_hosts(const Plan& plan, const fs::path& scratch) {
  std::string urls;
  for (const Step& s : plan.steps) {
    if (const auto* d = std::get_if<step::Download>(&s)) urls += d->url + "\n";
  }
  // The URLs reach awk through a file, so only the path has to be quoted for the shell.
  test::write_file(scratch, urls);
  const std::string command =
      "awk -F/ '{print tolower($3)}' " + test::shell_quote(scratch.string()) + " | LC_ALL=C sort -u";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::vector<std::string> hosts;
  char line[4096];
  // Without a pipe the loop is skipped and the list stays empty, so the comparison in report()
  // fails for a plan that has hosts.
  while (pipe && std::fgets(line, sizeof line, pipe)) {
    std::string host(line);
    if (!host.empty() && host.back() == '\n') host.pop_back();
    hosts.push_back(host);
  }
  if (pipe) ::pclose(pipe);
  return hosts;
}

// (section, script) -> command id of every relative SCR line of a key map.
std::map<std::pair<std::uint32_t, std::string>, std::string> key_map_ids(const fs::path& file) {
  std::map<std::pair<std::uint32_t, std::string>, std::string> ids;
  std::istringstream lines(test::read_file(file));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("SCR ")) continue;
    // A key map with CRLF line ends leaves the "\r" on the line, and the test for a closing quote
    // below would miss it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string scr, flags, section, id;
    words >> scr >> flags >> section >> id;
    // The path is the last field and may hold spaces. In `SCR 4 0 RS1 "Custom: a" "b c.lua"` the
    // line ends in a quote, so the search from the right is for a space and a quote; the + 1 drops
    // the space, leaving `"b c.lua"` for the next line to unquote. An unquoted path starts after
    // the last space.
    std::string path = line.substr(line.rfind(line.back() == '"' ? " \"" : " ") + 1);
    if (path.starts_with('"')) path = path.substr(1, path.size() - 2);
    // emplace keeps the first id when a section and script come twice.
    ids.emplace(std::pair{static_cast<std::uint32_t>(std::stoul(section)), path}, id);
  }
  return ids;
}

// Each test plans against a fresh temporary copy of the installation, so it may change that copy,
// and TearDown checks that the original registry is still the same byte for byte. A test gets its
// plan through timed() and hands it to report().
class RealPlans : public ::testing::Test {
 protected:
  void SetUp() override {
    auto real = test::realdata_dir();
    // Skipping here leaves real_ empty. GoogleTest still runs TearDown after a skipped SetUp, and
    // TearDown looks at real_ for that reason.
    if (!real) GTEST_SKIP() << "real data folder ../shared/realdata is absent";
    real_ = *real / "portable-win64";
    // Taken before anything else touches the folder. An unreadable file gives "" here but "?" in
    // TearDown, so two failed reads don't pass as equal.
    real_digest_ = sha256_file_hex(real_ / "ReaPack/registry.db").value_or("");
    for (const char* name : {"reaper.ini", "reaper-kb.ini", "reapack.ini", "whatsnew.txt"}) {
      fs::copy_file(real_ / name, copy_ / name);
    }
    fs::copy(real_ / "ReaPack", copy_ / "ReaPack", fs::copy_options::recursive);
    // Needs the ReaPack folder copied above, since the catalog is built from the indexes cached in
    // the copy.
    auto catalog = test::catalog_from_reapack_cache(copy_.path(), cache_.path(),
                                                    Platform::LinuxX86_64, reaper_pages());
    ASSERT_TRUE(catalog) << catalog.error().message();
    catalog_ = std::move(*catalog);
    install_ = test::portable_install_at(copy_.path());
    // Has to be the platform the catalog was built for, or releases and installation would not fit
    // together.
    install_.platform = Platform::LinuxX86_64;
    // Read from the original, so the ids to compare with don't depend on anything done to the
    // copy.
    kb_ = key_map_ids(real_ / "reaper-kb.ini");
  }

  void TearDown() override {
    if (real_.empty()) return;
    EXPECT_EQ(sha256_file_hex(real_ / "ReaPack/registry.db").value_or("?"), real_digest_);
    // SQLite keeps a rollback journal beside a database during a write transaction; one found here
    // would point to a write to the original.
    EXPECT_FALSE(fs::exists(real_ / "ReaPack/registry.db-journal"));
  }

  // Prints what a plan holds and checks it against independent readings.
  void report(const std::string& name, const Plan& plan) {
    std::map<std::string_view, std::size_t> ops, warnings;
    std::size_t kb_known = 0, kb_equal = 0, refused = 0;
    for (const Step& s : plan.steps) {
      ++ops[step_op(s)];
      if (const auto* add = std::get_if<step::KbScriptAdd>(&s)) {
        // Scripts that the real key map doesn't list are left out of the count, as there is no id
        // to compare them with.
        const auto found = kb_.find({add->section_id, add->script});
        if (found != kb_.end()) {
          ++kb_known;
          kb_equal += found->second == add->command_id;
        }
      }
      if (const auto* place = std::get_if<step::PlaceFile>(&s)) {
        // A refused target is counted and printed but doesn't fail the test. The same holds for
        // removals.
        refused += !safe_join(copy_.path(), place->target).has_value();
      }
      if (const auto* removal = std::get_if<step::RemoveFile>(&s)) {
        refused += !safe_join(copy_.path(), removal->target).has_value();
      }
    }
    for (const PlanWarning& w : plan.warnings) {
      // The enum's value serves as the index into its name table, so the table has to follow the
      // order of the enumerators.
      ++warnings[json::EnumNames<PlanWarningKind>::names[static_cast<std::size_t>(w.kind)].second];
    }
    EXPECT_EQ(plan.hosts, awk_hosts(plan, scratch_ / "urls.txt")) << name;
    // Every script found in the real key map must have been given the very id that stands there.
    EXPECT_EQ(kb_equal, kb_known) << name;
    std::cout << fmt::format("{}: \"{}\"; {} components, {} steps\n", name, plan.title,
                             plan.components.size(), plan.steps.size());
    for (const auto& [op, n] : ops) std::cout << fmt::format("  {:<22}{:>6}\n", op, n);
    std::cout << fmt::format("  hosts ({}, as awk gives them): {}\n", plan.hosts.size(),
                             fmt::join(plan.hosts, " "));
    for (const auto& [kind, n] : warnings) std::cout << fmt::format("  warning {:<20}{:>5}\n", kind, n);
    std::cout << fmt::format(
        "  key-map ids equal to the real reaper-kb.ini: {} of {}; targets the safe join refuses: "
        "{}\n",
        kb_equal, kb_known, refused);
  }

  // Building the host and planning are timed apart. The host is built anew on each call, so a
  // change a test makes to the copy beforehand is in place by then.
  Result<Plan> timed(const std::string& name, const std::function<Result<Plan>(const PlanContext&)>& run) {
    const auto start = std::chrono::steady_clock::now();
    const InstallationHost host(catalog_, install_, {}, false);
    const auto gathered = std::chrono::steady_clock::now();
    auto plan = run(host.context({}, {}));
    const auto done = std::chrono::steady_clock::now();
    using ms = std::chrono::duration<double, std::milli>;
    std::cout << fmt::format("{}: host {:.1f} ms, planning {:.1f} ms\n", name,
                             ms(gathered - start).count(), ms(done - gathered).count());
    return plan;
  }

  fs::path real_;
  std::string real_digest_;
  // copy_ is the installation planned for, cache_ goes to the catalog builder, and scratch_ takes
  // the URL list for awk.
  test::TempDir copy_, cache_, scratch_;
  Catalog catalog_;
  Install install_;
  std::map<std::pair<std::uint32_t, std::string>, std::string> kb_;
};

TEST_F(RealPlans, UpdateAll) {
  auto plan = timed("update-all", [](const PlanContext& c) { return plan_for_update_all(c, false); });
  ASSERT_TRUE(plan) << plan.error().message();
  report("update-all", *plan);
  EXPECT_EQ(plan->title, "Update REAPER 7.29 (portable)");
  EXPECT_EQ(plan->components, std::vector<std::string>{"reaper"});
}

TEST_F(RealPlans, UpdateAllWithUnknownPlansWhatHasARelease) {
  std::size_t unknown = 0;
  auto plan = timed("update-all with unknown", [&](const PlanContext& c) {
    // The rows are reached through the context, which only the callback is given, so the count is
    // taken here and checked after timed() returns.
    unknown = std::ranges::count(c.rows, EntryStatus::unknown, &ComponentRow::status);
    return plan_for_update_all(c, true);
  });
  ASSERT_TRUE(plan) << plan.error().message();
  report("update-all with unknown", *plan);
  // Rows of unknown version with no release here (Windows-only or
  // pre-release-only packages) are left out rather than failing the plan.
  EXPECT_EQ(unknown, 9u);
  EXPECT_EQ(plan->components, std::vector<std::string>{"reaper"});
}

TEST_F(RealPlans, UpdateAllOfAnAgedCopy) {
  // Version 0 in every entry of the copy's registry makes nearly all packages outdated. It must be
  // written before timed() builds the host.
  test::sqlite3_cli(copy_ / "ReaPack/registry.db", "UPDATE entries SET version='0';", "");
  auto plan = timed("update-all, aged copy",
                    [](const PlanContext& c) { return plan_for_update_all(c, false); });
  ASSERT_TRUE(plan) << plan.error().message();
  report("update-all, aged copy", *plan);
  EXPECT_GT(plan->components.size(), 1900u);
  EXPECT_FALSE(fs::exists(copy_ / "ReaPack/registry.db-journal"));
}

TEST_F(RealPlans, ReinstallAll) {
  auto plan = timed("reinstall-all", [](const PlanContext& c) {
    // No number of components is fixed for this plan; beyond its success, what is checked is what
    // report() expects of any plan.
    return plan_for_action(c, Action::reinstall, test::reinstall_all_ids(c.rows));
  });
  ASSERT_TRUE(plan) << plan.error().message();
  report("reinstall-all", *plan);
}

}  // namespace
}  // namespace orvn
