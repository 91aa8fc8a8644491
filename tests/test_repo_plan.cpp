// The plan that adds a repository to an installation's ReaPack: its one
// step, and its five refusals in their order.
#include <gtest/gtest.h>

#include "repo_plan.hpp"
#include "support/testutil.hpp"

namespace orvn {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Builds a throwaway installation, asks plan_add_reapack_remote to add one repository row to it,
// and compares the plan or the whole refusal text. The ini text below is the usual starting state;
// tests that need ReaPack absent leave it out. The folder is looked at again after planning,
// because a plan only describes the step and must leave reapack.ini as it was. The last test
// repeats the check with a real reapack.ini and the built-in repositories.
constexpr std::string_view kReapackIni =
    "[general]\r\n"
    "version=4\r\n"
    "[remotes]\r\n"
    "remote0=ReaPack|https://reapack.com/index.xml|1|2\r\n"
    "remote1=ReaTeam Scripts|https://github.com/ReaTeam/ReaScripts/raw/master/index.xml|0|2\r\n"
    "remote2=Friend|https://friend.example/repo/index.xml|1|2\r\n"
    "size=3\r\n";

// Member order matters: install takes its resource folder from dir, and members are initialized in
// the order they are declared, so dir has to stay first.
struct Installation {
  TempDir dir;
  Install install{"p-0123456789ab", "Portable",   InstallKind::Portable,
                  Platform{},       std::nullopt, dir / "res"};
  // The resource folder is made even when ini is nullopt, which gives an installation that exists
  // but has no reapack.ini. The view is read only inside the constructor, so a temporary string
  // may be passed.
  explicit Installation(std::optional<std::string_view> ini = kReapackIni) {
    fs::create_directories(install.resource_dir);
    if (ini) write_file(install.resource_dir / "reapack.ini", *ini);
  }
  // Sorted because a directory iterator promises no order, and two listings are compared as
  // vectors. Only names are listed; a change inside a file has to be caught by reading it.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      names.push_back(e.path().lexically_relative(dir.path()).string());
    }
    std::ranges::sort(names);
    return names;
  }
};

// The id, empty host and switch are the same for each row, so differences between the cases come
// from the name and URL alone. The row is switched off, yet it can still be planned.
RepoRow repo(std::string name, std::string url) {
  return {"repo-000000000000", std::move(name), std::move(url), "", false, RepoOrigin::user, true};
}

// Gives a marker text when a plan comes back, so an unexpected success fails the comparison with a
// readable message and error() is not called on a plan.
std::string refusal(const Install& install, const RepoRow& row) {
  auto plan = plan_add_reapack_remote(install, row);
  return plan ? "<planned>" : plan.error().message();
}

TEST(RepoPlan, OneRemoteStepAndNothingWritten) {
  Installation x;
  const auto before = x.files();
  const RepoRow row =
      repo("Pellwick ReaScripts",
           "https://raw.githubusercontent.com/pellwick/reapack-Pellwick/main/index.xml");
  auto plan = plan_add_reapack_remote(x.install, row);
  ASSERT_TRUE(plan) << plan.error().message();
  Plan expected = new_plan("p-0123456789ab", "Add Pellwick ReaScripts to ReaPack");
  expected.steps = {step::ReapackRemote{row.name, row.url}};
  EXPECT_EQ(*plan, expected);
  EXPECT_TRUE(plan->hosts.empty());
  EXPECT_EQ(x.files(), before) << "planning created something";
  EXPECT_EQ(read_file(x.install.resource_dir / "reapack.ini"), kReapackIni);
}

TEST(RepoPlan, RefusalsNameTheRepositoryAndComeInOrder) {
  const std::string not_set_up =
      "unsupported: ReaPack is not set up in this installation yet (reapack.ini is missing). "
      "Install ReaPack and start REAPER once first.";
  const RepoRow fine = repo("New", "https://new.example/index.xml");
  {
    Installation missing(std::nullopt);
    EXPECT_EQ(refusal(missing.install, fine), not_set_up);
    EXPECT_TRUE(fs::is_empty(missing.install.resource_dir));
  }
  {
    // A folder that bears the file's name counts as missing too; a bare existence check would let
    // it through.
    Installation folder(std::nullopt);
    fs::create_directories(folder.install.resource_dir / "reapack.ini");
    EXPECT_EQ(refusal(folder.install, fine), not_set_up);
  }

  Installation x;
  struct Case {
    RepoRow row;
    std::string message;
  };
  // Rows that break two rules fix the order of the checks. "REATEAM SCRIPTS" with a blank in its
  // URL gets the name clash, and "Bad:Name" with the same URL gets the name error; the URL is
  // judged last.
  const Case cases[] = {
      // Present by URL key, whatever its switch, name or form.
      {repo("Mine", "https://friend.example/repo/index.xml/"),
       "ReaPack in this installation already has \"Mine\"."},
      {repo("Mine", "http://FRIEND.example/Repo/Index.xml"),
       "ReaPack in this installation already has \"Mine\"."},
      {repo("Scripts", "https://raw.githubusercontent.com/ReaTeam/ReaScripts/master/index.xml"),
       "ReaPack in this installation already has \"Scripts\"."},
      // Checked before the name rules: a present repository is named as it is.
      {repo("Bad:Name", "https://reapack.com/index.xml"),
       "ReaPack in this installation already has \"Bad:Name\"."},
      {repo("friend", "https://other.example/index.xml"),
       "ReaPack already has a different repository named \"friend\". Rename the repository here "
       "first."},
      {repo("REATEAM SCRIPTS", "https://x y.example/index.xml"),
       "ReaPack already has a different repository named \"REATEAM SCRIPTS\". Rename the "
       "repository here first."},
      {repo("Bad:Name", "https://x y.example/index.xml"),
       "registry: invalid repository name 'Bad:Name'"},
      {repo("Good name", "https://x y.example/index.xml"), "registry: invalid url"},
  };
  // The URL is printed on failure because several cases share one message.
  for (const Case& c : cases) EXPECT_EQ(refusal(x.install, c.row), c.message) << c.row.url;
  EXPECT_EQ(read_file(x.install.resource_dir / "reapack.ini"), kReapackIni);
}

TEST(RepoPlan, RealReapackIni) {
  ORVN_REQUIRE_REALDATA(real);
  Installation x(read_file(real / "portable-win64/reapack.ini"));
  for (const auto& builtin : kBuiltinRepositories) {
    const RepoRow row = repo(std::string(builtin.name), std::string(builtin.url));
    auto plan = plan_add_reapack_remote(x.install, row);
    if (builtin.name == "ReaTeam Extensions") {
      // The file lists it in GitHub's other form.
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().message(),
                "ReaPack in this installation already has \"ReaTeam Extensions\".");
    } else {
      ASSERT_TRUE(plan) << plan.error().message();
      EXPECT_EQ(plan->steps, (std::vector<Step>{step::ReapackRemote{row.name, row.url}}));
    }
  }
}

}  // namespace
}  // namespace orvn
