// The plan that adds one repository to an installation's ReaPack: one
// reapack_remote step that goes through review, approval and apply like
// every other plan.
#pragma once

#include "manager/error.hpp"
#include "manager/install.hpp"
#include "plan/plan.hpp"
#include "repos.hpp"

namespace orvn {

// Refuses, in this order and naming the repository by its name: an
// installation without reapack.ini, a repository its ReaPack already lists
// (by URL key), another remote of the same name (letter case ignored), and
// a name or URL that reapack.ini cannot hold. Reads reapack.ini, writes nothing.
Result<Plan> plan_add_reapack_remote(const Install& install, const RepoRow& repo);

}  // namespace orvn
