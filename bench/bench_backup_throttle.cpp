// The backup throttle's cost per dropped report: one clock read and one
// comparison, nothing allocated. Every heap allocation of the process is
// counted; the reports in the timed loop all fall inside the interval of
// the one passed before it, so each of them is dropped.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "backup_throttle.hpp"
#include "counting_new.hpp"

namespace {

using orvn::app::BackupThrottle;

void report_allocations(benchmark::State& state, std::size_t allocations) {
  state.counters["allocs"] = static_cast<double>(allocations);
  state.counters["allocs_per_op"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

// A dropped report on the real steady clock: the first report passes before
// the loop, the ones in the loop come well within 80 ms of it.
void BM_ThrottleDropped(benchmark::State& state) {
  BackupThrottle throttle;
  orvn::BackupProgress report{0, UINT64_MAX, 0, UINT64_MAX};
  if (!throttle.pass(report)) state.SkipWithError("the first report was dropped");
  std::size_t passed = 0;
  const std::size_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    ++report.done;
    passed += throttle.pass(report) ? 1 : 0;
    benchmark::DoNotOptimize(passed);
  }
  report_allocations(state, g_allocations.load(std::memory_order_relaxed) - before);
  // A run longer than the interval lets a few reports through; count them.
  state.counters["passed"] = static_cast<double>(passed);
}
BENCHMARK(BM_ThrottleDropped)->MinTime(0.5);

// The clock read alone, for the share of the dropped report that is the clock's.
void BM_SteadyClockNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(BackupThrottle::Clock::now());
}
BENCHMARK(BM_SteadyClockNow)->MinTime(0.5);

// Check of the counter: formatting a text allocates, so this one is non-zero.
void BM_CounterCheck(benchmark::State& state) {
  const std::size_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    std::string text(64, 'x');
    benchmark::DoNotOptimize(text);
  }
  report_allocations(state, g_allocations.load(std::memory_order_relaxed) - before);
}
BENCHMARK(BM_CounterCheck);

}  // namespace
