// A per-call trace on a level the logger has masked off must cost one load and a bit test: compare
// it with an empty out-of-line function in the same run.
#include <benchmark/benchmark.h>

#include "base/log.h"

namespace {

kiv::log::LogCategory g_category{"bench", "benchmark category"};

__attribute__((noinline)) void EmptyCall(unsigned value) { benchmark::DoNotOptimize(value); }

__attribute__((noinline)) void TraceCall(unsigned value) {
  kiv::log::Write(g_category, kiv::log::kTrace, "trace {:08X}", value);
  benchmark::DoNotOptimize(value);
}

void BM_EmptyFunction(benchmark::State& state) {
  unsigned i = 0;
  for (auto _ : state) EmptyCall(i++);
}
BENCHMARK(BM_EmptyFunction);

void BM_MaskedTrace(benchmark::State& state) {
  g_category.SetLevelMask(0xFFFF & ~1u);  // the host keeps level 0 off
  unsigned i = 0;
  for (auto _ : state) TraceCall(i++);
}
BENCHMARK(BM_MaskedTrace);

}  // namespace

BENCHMARK_MAIN();
