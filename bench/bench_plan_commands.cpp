// The command layer's share of an update of everything on a copy of the real
// installation (every package of its registry at 0.0.1; a warm catalog):
//
//   BM_BuildUpdateAll      the builder: pins and settings read, the host made,
//                          the planner run, the host dropped
//   BM_RegisterPlan        numbering, pre-flight and storing (the view built)
//   BM_PlanViewJson        the registered view written as compact JSON
//   BM_WholeCommand        the three together, as plan_update_all runs them
//
// bench_plan_commands.sh sets whole sessions of orvn-cmd beside the sqlite3
// join of entries and files piped to jq, and sha256sum of the existing targets.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <mutex>

#include "bench_support.hpp"
#include "json/json.hpp"
#include "plan_builders.hpp"
#include "plan_registry.hpp"
#include "planner/build.hpp"

using namespace orvn;
using namespace orvn::app;
using namespace orvn::bench;

namespace {

// Pins and settings come from an empty data folder, never the user's own.
struct Setup {
  std::filesystem::path data = std::filesystem::temp_directory_path() /
                               fmt::format("orvn-bench-plan-commands-{}", ::getpid());
  Setup() { ::setenv("XDG_DATA_HOME", data.c_str(), 1); }
  ~Setup() { std::filesystem::remove_all(data); }
};

struct Fixture {
  Setup setup;
  RealCopy copy{"plan-commands", "0.0.1"};
  Catalog catalog = load_real_catalog(Platform::LinuxX86_64);
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

Plan build_update_all(const Fixture& f) {
  auto plan = plan_for_existing(f.catalog, f.copy.install(), {}, {}, [](const PlanContext& c) {
    return plan_for_update_all(c, false);
  });
  if (!plan) die(plan.error().message);
  return std::move(*plan);
}

// A registered plan lives on until it is applied: dropping it is not timed.
void forget_plans(Shared& st, benchmark::State& state) {
  state.PauseTiming();
  {
    std::lock_guard lock(st.state_lock);
    st.state.plan_registry.clear();
  }
  state.ResumeTiming();
}

void BM_BuildUpdateAll(benchmark::State& state) {
  if (!have_real_data(state)) return;
  const Fixture& f = fixture();
  std::size_t steps = 0;
  for (auto _ : state) {
    Plan plan = build_update_all(f);
    state.PauseTiming();
    steps = plan.steps.size();
    { const Plan dropped = std::move(plan); }
    state.ResumeTiming();
  }
  state.counters["steps"] = static_cast<double>(steps);
}
BENCHMARK(BM_BuildUpdateAll)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RegisterPlan(benchmark::State& state) {
  if (!have_real_data(state)) return;
  const Fixture& f = fixture();
  const Plan plan = build_update_all(f);
  Shared st;
  for (auto _ : state) {
    state.PauseTiming();
    Plan copy = plan;
    state.ResumeTiming();
    benchmark::DoNotOptimize(register_plan(st, std::move(copy), f.copy.install(), false));
    forget_plans(st, state);
  }
}
BENCHMARK(BM_RegisterPlan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlanViewJson(benchmark::State& state) {
  if (!have_real_data(state)) return;
  const Fixture& f = fixture();
  Shared st;
  const PlanView view = register_plan(st, build_update_all(f), f.copy.install(), false);
  std::size_t bytes = 0;
  for (auto _ : state) bytes = plan_view_json(view).size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PlanViewJson)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WholeCommand(benchmark::State& state) {
  if (!have_real_data(state)) return;
  const Fixture& f = fixture();
  Shared st;
  for (auto _ : state) {
    const PlanView view = register_plan(st, build_update_all(f), f.copy.install(), false);
    benchmark::DoNotOptimize(plan_view_json(view));
    forget_plans(st, state);
  }
}
BENCHMARK(BM_WholeCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
