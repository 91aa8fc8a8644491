// Planning for a copy of a real REAPER installation (ReaPack's registry of
// 1,992 packages and 4,222 files) against the catalog of the eight indexes
// its ReaPack had cached, beside the floor of every registry read:
//
//   BM_OneJoin             one sqlite3 join of entries and files (C API): the floor
//   BM_HostSnapshot        the registry opened for writing and read once, with its
//                          key and path maps, and state.json
//   BM_InstallationHost    the above, the overview and the planner's rows
//   BM_UpdateAllAged       plan_for_update_all on a copy whose registry versions are "0"
//                          (every package has an update), host made once
//   BM_ReinstallAll        reinstalling every installed component, host made once
//   BM_HostAndUpdateAll    host and update-all plan together, as the command runs them
//
// The plans are freed outside the timed part: a plan lives on until it is applied.
//
// bench_planner.sh sets `sqlite3 -readonly COPY '<join>'` beside these.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../tests/support/real_catalog.hpp"
#include "bench_support.hpp"
#include "planner/build.hpp"
#include "planner/install_host.hpp"

namespace fs = std::filesystem;
using namespace orvn;
using namespace orvn::bench;

namespace {

const RealCopy& aged_copy() {
  static const RealCopy copy("aged", "0");
  return copy;
}

const RealCopy& plain_copy() {
  static const RealCopy copy("plain", std::nullopt);
  return copy;
}

const Catalog& real_catalog() {
  static const Catalog catalog = load_real_catalog(Platform::LinuxX86_64);
  return catalog;
}

void BM_OneJoin(benchmark::State& state) {
  if (!have_real_data(state)) return;
  for (auto _ : state) {
    ReapackRegistry registry =
        *value_or_die(open_reapack_registry(plain_copy().root, RegistryAccess::ReadOnly));
    benchmark::DoNotOptimize(one_join(registry));
  }
}
BENCHMARK(BM_OneJoin)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostSnapshot(benchmark::State& state) {
  if (!have_real_data(state)) return;
  const Install install = plain_copy().install();
  for (auto _ : state) {
    InstalledContext context = open_registry_and_state(install, RegistryAccess::ReadWrite);
    index_registry_paths(context);
    benchmark::DoNotOptimize(context);
  }
}
BENCHMARK(BM_HostSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InstallationHost(benchmark::State& state) {
  if (!have_real_data(state)) return;
  const Catalog& catalog = real_catalog();
  const Install install = plain_copy().install();
  for (auto _ : state) {
    const InstallationHost host(catalog, install, {}, false);
    benchmark::DoNotOptimize(host.rows().size());
  }
}
BENCHMARK(BM_InstallationHost)->Unit(benchmark::kMillisecond)->UseRealTime();

template <class Plan>
void run_plans(benchmark::State& state, const RealCopy& copy, Plan plan) {
  if (!have_real_data(state)) return;
  const InstallationHost host(real_catalog(), copy.install(), {}, false);
  const PlanContext context = host.context({}, {});
  std::size_t steps = 0;
  for (auto _ : state) {
    auto planned = value_or_die(plan(context));
    // A plan is kept until it is applied: freeing it is no part of planning.
    state.PauseTiming();
    steps = planned.steps.size();
    { const auto dropped = std::move(planned); }
    state.ResumeTiming();
  }
  state.counters["steps"] = static_cast<double>(steps);
}

void BM_UpdateAllAged(benchmark::State& state) {
  run_plans(state, aged_copy(), [](const PlanContext& c) { return plan_for_update_all(c, false); });
}
BENCHMARK(BM_UpdateAllAged)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReinstallAll(benchmark::State& state) {
  run_plans(state, plain_copy(), [](const PlanContext& c) {
    return plan_for_action(c, Action::reinstall, test::reinstall_all_ids(c.rows));
  });
}
BENCHMARK(BM_ReinstallAll)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostAndUpdateAll(benchmark::State& state) {
  if (!have_real_data(state)) return;
  const Catalog& catalog = real_catalog();
  const Install install = aged_copy().install();
  for (auto _ : state) {
    const InstallationHost host(catalog, install, {}, false);
    auto planned = value_or_die(plan_for_update_all(host.context({}, {}), false));
    state.PauseTiming();
    { const auto dropped = std::move(planned); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HostAndUpdateAll)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
