// Guest thread create + run + exit against pthread_create + join with the same 16 MiB stack, and
// the calling thread's safe point against a function of the kernel that tests one thread_local byte.
#include <pthread.h>

#include <optional>

#include "kernel/memory/address_space.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/objects/kernel_thread.h"
#include "bench_title.h"
#include "kernel/objects/thread_registry.h"
#include "paired_measure.h"

namespace {
using namespace kiv;
using namespace kiv::kernel;

using Title = bench::BenchTitle;

// Built on first use and never deleted, so both benchmarks share one title and no teardown runs at
// exit.
Title& GetTitle() {
  static Title* title = new Title;
  return *title;
}

void BM_ThreadCreateRunExit(benchmark::State& state) {
  Title& title = GetTitle();
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, KernelThread::kHostStackSize);
  bench::MeasurePair(
      state,
      [&](int) {
        auto handle = title.registry->StartThread(
            std::make_unique<KernelThread>(title.runtime, 0, 0, [] { return s32{0}; }));
        // The wait plays the part of pthread_join, so the thread's whole run is timed; closing the
        // handle then keeps the table from gaining an entry each round.
        title.registry->WaitForObject(*handle, 0, 0, 0, nullptr);
        (void)title.table->CloseHandle(*handle);
      },
      [&](int) {
        pthread_t thread;
        pthread_create(&thread, &attributes, [](void*) -> void* { return nullptr; }, nullptr);
        pthread_join(thread, nullptr);
      },
      16);
  pthread_attr_destroy(&attributes);
}
// The work runs on other threads, which the calling thread's CPU time would miss, so iterations
// are chosen by wall time.
BENCHMARK(BM_ThreadCreateRunExit)->UseRealTime();

void BM_CheckStop(benchmark::State& state) {
  Title& title = GetTitle();
  // The state lives on this stack frame and is bound to the calling thread for the measurement.
  ThreadState bound(1, 0, 0, &title.space, &title.runtime);
  ThreadState::Bind(&bound);
  bench::MeasurePair(
      state, [](int) { KernelThread::CheckStop(); },
      [](int) { benchmark::DoNotOptimize(detail::TestThreadLocalByte()); });
  // Unbind before bound goes out of scope, or the thread would keep a pointer to a dead object.
  ThreadState::Bind(nullptr);
}
BENCHMARK(BM_CheckStop);

}  // namespace

BENCHMARK_MAIN();
