// The download hosts the user approves for the whole program: an approval
// made while another is still on its way must not undo it.
#include <gtest/gtest.h>

#include <future>

#include "dispatch.hpp"
#include "manager/folders.hpp"
#include "manager/repo_settings.hpp"
#include "net/hosts.hpp"
#include "plan_registry.hpp"
#include "support/null_app.hpp"
#include "support/recording_outbox.hpp"
#include "support/testutil.hpp"
#include "support/tls_server.hpp"

namespace orvn::app {
namespace {

Result<BuiltCatalog> empty_catalog(const CatalogBuildRequest&) { return BuiltCatalog{}; }

// add_repo approves its host and fetches the repository's index; while that
// fetch waits, approve_plan_hosts stores the hosts of a plan. Afterwards both
// commands' hosts are allowed, in every command and in repos.json.
TEST(HostApproval, AnApprovalMadeWhileAnotherIsPendingKeepsBoth) {
  test::ScopedHome home;
  test::TlsServer server;
  std::promise<void> asked;
  std::promise<void> go_on;
  server.on("/index.xml", [&](const test::Request&) {
    asked.set_value();
    go_on.get_future().wait();
    return test::Reply::ok(R"(<?xml version="1.0"?><index version="1" name="Tools"></index>)");
  });

  test::RecordingOutbox answers;
  test::NullApp app;
  Shared st(server.client_options(), &empty_catalog);
  Runtime runtime;
  const CommandEnv env{st, app, runtime};
  auto call = [&](RequestId id, std::string name, std::string_view args) {
    ASSERT_TRUE(dispatch_command(Request(id, std::move(name), *parse_args(args), answers), env));
  };

  Plan plan = new_plan("inst", "Install things");
  plan.hosts = {"other.example.org"};
  const Install install{.id = "inst", .label = "R", .kind = InstallKind::Portable,
                        .platform = build_platform(), .program_dir = std::nullopt,
                        .resource_dir = home.path() / "R"};
  const PlanView registered = register_plan(st, std::move(plan), install, false);
  ASSERT_EQ(registered.unapprovedHosts, std::vector<std::string>{"other.example.org"});

  call(1, "add_repo", R"({"url":"https://approved.example.org/index.xml","approveHost":true})");
  asked.get_future().wait();
  call(2, "approve_plan_hosts", R"({"planId":")" + registered.id + R"("})");
  const Answer approved_plan = answers.answer_of(2);
  ASSERT_TRUE(std::holds_alternative<Ok>(approved_plan));
  go_on.set_value();
  const Answer added = answers.answer_of(1);
  ASSERT_TRUE(std::holds_alternative<Ok>(added));

  const ApprovedHosts now = st.approved_hosts();
  EXPECT_TRUE(host_allowlist_check("approved.example.org", now));
  EXPECT_TRUE(host_allowlist_check("other.example.org", now));
  EXPECT_EQ(load_repo_settings(manager_data_dir()).approvedHosts,
            (std::vector<std::string>{"other.example.org", "approved.example.org"}));
}

}  // namespace
}  // namespace orvn::app
