#pragma once
// Times an operation and its raw baseline side by side in the same run, in interleaved batches, and
// reports both per-call times, their difference and their ratio as counters.
#include <benchmark/benchmark.h>

#include <chrono>

namespace kiv::bench {

template <typename Ours, typename Baseline>
void MeasurePair(benchmark::State& state, Ours&& ours, Baseline&& baseline, int batch = 1024) {
  using Clock = std::chrono::steady_clock;
  double ours_ns = 0, baseline_ns = 0;
  long calls = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) ours(i);
    auto t1 = Clock::now();
    for (int i = 0; i < batch; ++i) baseline(i);
    auto t2 = Clock::now();
    ours_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    baseline_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    calls += batch;
  }
  if (calls == 0) return;
  state.counters["ours_ns"] = ours_ns / calls;
  state.counters["baseline_ns"] = baseline_ns / calls;
  state.counters["extra_ns"] = (ours_ns - baseline_ns) / calls;
  state.counters["ratio"] = baseline_ns > 0 ? ours_ns / baseline_ns : 0;
}

}  // namespace kiv::bench
