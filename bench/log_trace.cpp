// A per-call trace on a level the logger has masked off must cost one load and a bit test: compare
// it with an empty out-of-line function in the same run (goal: extra_ns within 2 ns).
#include <benchmark/benchmark.h>

#include "base/log.h"
#include "paired_measure.h"

namespace {

kiv::log::LogCategory g_category{"bench", "benchmark category"};

__attribute__((noinline)) void EmptyCall(unsigned value) { benchmark::DoNotOptimize(value); }

__attribute__((noinline)) void TraceCall(unsigned value) {
  kiv::log::Write(g_category, kiv::log::kTrace, "trace {:08X}", value);
  benchmark::DoNotOptimize(value);
}

void BM_MaskedTraceAgainstEmptyCall(benchmark::State& state) {
  g_category.SetLevelMask(0xFFFF & ~1u);  // the host keeps level 0 off
  kiv::bench::MeasurePair(
      state, [](int i) { TraceCall(static_cast<unsigned>(i)); }, [](int i) { EmptyCall(static_cast<unsigned>(i)); });
}
BENCHMARK(BM_MaskedTraceAgainstEmptyCall);

}  // namespace

BENCHMARK_MAIN();
