// What a plan may ask of the executor, checked for every step before a run
// changes anything. The planner makes only such plans, but a plan is data
// (a file handed to a tool, a journal's steps) and the executor is the last
// place that can refuse a step that would write outside the installation,
// into the program's own working folder, or a line break into a
// configuration file that would add lines of its own.
#pragma once

#include "manager/error.hpp"
#include "manager/install.hpp"
#include "plan/plan.hpp"

namespace orvn {

// The first refusal among the steps, or nothing:
// - every path below the resource folder must pass safe_join and must not
//   lie in Orvenast/ ("unsafe target path: {}");
// - INI values and key-map fields must not hold a line break ("line break
//   in a value for {file}");
// - the program-folder steps must name the installation's own program
//   folder ("not the installation's program folder: {}").
Status check_plan_steps(const Plan& plan, const Install& install);

}  // namespace orvn
