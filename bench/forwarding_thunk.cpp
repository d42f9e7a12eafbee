// A forwarded call through a bound thunk against a direct call of the same body, both out of line
// through a function pointer, timed in the same run. The thunk adds one load, a test and an
// indirect jump; the goal is an overhead within 1 ns per call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "host/standins/xam_exports.h"
#include "kernel/exports/forwarding.h"
#include "kernel/exports/forwarding_thunks.h"

namespace {

using kiv::ppc::PPCContext;
using kiv::ppc::PPCFunc;

// A body as small as a real one can be: one read and one write of the guest registers.
__attribute__((noinline)) void Body(PPCContext& ctx, kiv::u8*) { ctx.r3 += ctx.r4; }

constexpr int kCallsPerBatch = 1000;

double TimeBatch(PPCFunc* fn, PPCContext& ctx, kiv::u8* membase) {
  benchmark::DoNotOptimize(fn);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCallsPerBatch; ++i) {
    fn(ctx, membase);
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

void BM_ForwardedCallAgainstDirectCall(benchmark::State& state) {
  kiv::host::StandinXamExports xam;
  xam.bodies()[kiv::kernel::kXamImp_XamGetCurrentTitleId].body = &Body;
  if (!kiv::kernel::BindXamExports(xam.GetExportBodies())) {
    state.SkipWithError("bind failed");
    return;
  }
  PPCContext ctx{};
  ctx.r4 = 1;
  kiv::u8 membase[16] = {};
  PPCFunc* direct = &Body;
  PPCFunc* forwarded = &__imp__XamGetCurrentTitleId;

  double direct_ns = 0;
  double forwarded_ns = 0;
  for (auto _ : state) {
    // Alternate the two batches so that both see the same machine state.
    direct_ns += TimeBatch(direct, ctx, membase);
    forwarded_ns += TimeBatch(forwarded, ctx, membase);
  }
  benchmark::DoNotOptimize(ctx.r3);
  kiv::kernel::UnbindXamExports();

  const double calls = static_cast<double>(state.iterations()) * kCallsPerBatch;
  state.counters["direct_ns"] = direct_ns / calls;
  state.counters["forwarded_ns"] = forwarded_ns / calls;
  state.counters["overhead_ns"] = (forwarded_ns - direct_ns) / calls;
  state.counters["ratio"] = forwarded_ns / direct_ns;
}
BENCHMARK(BM_ForwardedCallAgainstDirectCall);

}  // namespace

BENCHMARK_MAIN();
