// A fiber round trip (main -> fiber -> main) with the hand-written switch against the same round
// trip with swapcontext, in the same run. Goals: ratio (ours / swapcontext) at most 0.05, and
// ours_ns per switch (half a round trip) under 30 ns.
#include <ucontext.h>

#include <benchmark/benchmark.h>

#include "base/platform/fiber.h"
#include "paired_measure.h"

namespace {

using kiv::platform::Fiber;

Fiber* g_main = nullptr;
void Bounce(void*) {
  for (;;) Fiber::SwitchTo(g_main);
}

ucontext_t g_main_context;
ucontext_t g_bounce_context;
void BounceContext() {
  for (;;) swapcontext(&g_bounce_context, &g_main_context);
}

void BM_FiberSwitchVsSwapcontext(benchmark::State& state) {
  kiv::platform::detail::SetFiberImplementation(Fiber::Implementation::kAssembly);
  g_main = Fiber::ConvertCurrentThread();
  Fiber* bounce = Fiber::Create(64 * 1024, Bounce, nullptr);

  static char stack[64 * 1024];
  getcontext(&g_bounce_context);
  g_bounce_context.uc_stack.ss_sp = stack;
  g_bounce_context.uc_stack.ss_size = sizeof(stack);
  g_bounce_context.uc_link = nullptr;
  makecontext(&g_bounce_context, BounceContext, 0);

  kiv::bench::MeasurePair(
      state, [&](int) { Fiber::SwitchTo(bounce); }, [&](int) { swapcontext(&g_main_context, &g_bounce_context); });
  // Per switch rather than per round trip.
  state.counters["ours_switch_ns"] = state.counters["ours_ns"] / 2;
  bounce->Destroy();
  g_main->Destroy();
}
BENCHMARK(BM_FiberSwitchVsSwapcontext);

}  // namespace

BENCHMARK_MAIN();
