// A forwarded call through a bound thunk against a direct call of the same body, both out of line
// through a function pointer, timed in the same run. The thunk adds one load, a test and an
// indirect jump; the goal is an overhead within 1 ns per call.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "host/standins/xam_exports.h"
#include "kernel/exports/forwarding.h"
#include "kernel/exports/forwarding_thunks.h"
#include "paired_measure.h"

namespace {

using kiv::ppc::PPCContext;
using kiv::ppc::PPCFunc;

// A body as small as a real one can be: one read and one write of the guest registers.
__attribute__((noinline)) void Body(PPCContext& ctx, kiv::u8*) { ctx.r3 += ctx.r4; }

constexpr int kCallsPerBatch = 1000;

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

  // Opaque pointers, so both sides make the same indirect call.
  benchmark::DoNotOptimize(direct);
  benchmark::DoNotOptimize(forwarded);
  kiv::bench::MeasurePair(
      state,
      [&](int) {
        forwarded(ctx, membase);
        benchmark::ClobberMemory();
      },
      [&](int) {
        direct(ctx, membase);
        benchmark::ClobberMemory();
      },
      kCallsPerBatch);
  benchmark::DoNotOptimize(ctx.r3);
  kiv::kernel::UnbindXamExports();
}
BENCHMARK(BM_ForwardedCallAgainstDirectCall);

}  // namespace

BENCHMARK_MAIN();
