// A kivshim_SwitchToFiber round trip (a converted guest thread to a created fiber and back) against
// a round trip of the platform fibers underneath (Fiber::SwitchTo there and back) on the same
// KernelThread, for each platform switch. Goal: ratio (ours / platform) at most 8; the nanoseconds
// per switch (half a round trip) are printed as ours_switch_ns and baseline_switch_ns.
#include <benchmark/benchmark.h>

#include "base/platform/fiber.h"
#include "kernel/exports/title_shims.h"
#include "paired_measure.h"
#include "support/test_title.h"

namespace {

using namespace kiv;
using platform::Fiber;

u32 g_main_fiber = 0;  // the converted thread's guest fiber

// The created fiber's start routine: back to the main fiber, every time it runs.
void Bounce(ppc::PPCContext& ctx, u8* membase) {
  for (;;) {
    ctx.r3 = g_main_fiber;
    kivshim_SwitchToFiber(ctx, membase);
  }
}

void PlatformBounce(void* main) {
  for (;;) Fiber::SwitchTo(static_cast<Fiber*>(main));
}

void BM_SwitchToFiberRoundTrip(benchmark::State& state) {
  const auto implementation = state.range(0) == 0 ? Fiber::Implementation::kAssembly : Fiber::Implementation::kUContext;
  state.SetLabel(state.range(0) == 0 ? "assembly switch" : "ucontext switch");
  const Fiber::Implementation before = platform::detail::GetFiberImplementation();
  platform::detail::SetFiberImplementation(implementation);
  {
    test::TestTitle title;
    const u32 start = title.BindFunction(&Bounce);
    // The loop runs on the title's guest thread: the shims serve KernelThreads only.
    title.Run([&](test::CallExport& call) {
      g_main_fiber = static_cast<u32>(call(&kivshim_ConvertThreadToFiber, {0}));
      const u32 fiber = static_cast<u32>(call(&kivshim_CreateFiber, {0, start, 0}));
      Fiber* bounce = Fiber::Create(0x40000, PlatformBounce, Fiber::GetCurrent());
      if (g_main_fiber == 0 || fiber == 0 || bounce == nullptr) {
        state.SkipWithError("no fibers");
        return;
      }
      ppc::PPCContext& ctx = call.context();
      u8* membase = call.membase();
      bench::MeasurePair(
          state,
          [&](int) {
            ctx.r3 = fiber;
            kivshim_SwitchToFiber(ctx, membase);
          },
          [&](int) { Fiber::SwitchTo(bounce); });
      bounce->Destroy();
      call(&kivshim_DeleteFiber, {fiber});
      call(&kivshim_ConvertFiberToThread, {});
    });
  }
  platform::detail::SetFiberImplementation(before);
  state.counters["ours_switch_ns"] = state.counters["ours_ns"] / 2;
  state.counters["baseline_switch_ns"] = state.counters["baseline_ns"] / 2;
}
BENCHMARK(BM_SwitchToFiberRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
