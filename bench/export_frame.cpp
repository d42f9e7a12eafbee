// A wrapped eight-argument export, called the way translated code calls it, against a direct call of
// its implementation with the same values (goal: at most 2 ns more per call).
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include "kernel/xboxkrnl/export_frame.h"
#include "paired_measure.h"

namespace {

using namespace kiv;
using kiv::kernel::xboxkrnl::GuestPtr;
using kiv::kernel::xboxkrnl::Wrap;

[[gnu::noinline]] u32 EightArguments(u32 a, GuestPtr<be<u32>> b, u32 c, u32 d, u32 e, u32 f, u32 g, u32 h) {
  benchmark::DoNotOptimize(b);
  return a + c + d + e + f + g + h;
}

void BM_WrappedEightArgumentExport(benchmark::State& state) {
  alignas(64) static u8 memory[0x10000];
  u8 stop_flag = 0;
  ppc::PPCContext ctx{};
  ctx.stop_flag = &stop_flag;
  ctx.r3 = 1, ctx.r4 = 0x100, ctx.r5 = 3, ctx.r6 = 4, ctx.r7 = 5, ctx.r8 = 6, ctx.r9 = 7, ctx.r10 = 8;
  ppc::PPCFunc* volatile entry = &Wrap<&EightArguments>;
  u32 args[8] = {1, 0x100, 3, 4, 5, 6, 7, 8};
  kiv::bench::MeasurePair(
      state,
      [&](int i) {
        ctx.r3 = static_cast<u32>(i);
        entry(ctx, memory);
        benchmark::DoNotOptimize(ctx.r3);
      },
      [&](int i) {
        benchmark::DoNotOptimize(args);
        u32 r = EightArguments(static_cast<u32>(i), GuestPtr<be<u32>>::FromGuest(memory, args[1]), args[2], args[3],
                               args[4], args[5], args[6], args[7]);
        benchmark::DoNotOptimize(r);
      });
}
BENCHMARK(BM_WrappedEightArgumentExport);

}  // namespace

BENCHMARK_MAIN();
