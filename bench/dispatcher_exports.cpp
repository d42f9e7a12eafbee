// KeSetEvent/KeWaitForSingleObject ping-pong between two guest threads on title-built events,
// through the exports' guest entries, against a raw futex ping-pong between two host threads, with
// both pairs pinned to the same two processors (goal: ratio at most 1.5).
#include <atomic>
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/endian.h"
#include "kernel/memory/address_space.h"
#include "kernel/modules/export_symbols.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/thread_registry.h"
#include "bench_title.h"
#include "paired_measure.h"
#include "pinned_threads.h"

KIV_DECLARE_IMP(KeInitializeEvent);
KIV_DECLARE_IMP(KeSetEvent);
KIV_DECLARE_IMP(KeWaitForSingleObject);

namespace {
using namespace kiv;
using namespace kiv::kernel;

using bench::PinCurrentThread;
using bench::RawChannel;
using Title = bench::BenchTitle;

using bench::CallBound;

// The guest side: the benchmark's thread and a partner guest thread that answers every ping.
struct GuestPingPong {
  explicit GuestPingPong(Title& title) : title(title), caller(1, 0, 0, &title.space, &title.runtime) {
    ThreadState::Bind(&caller);
    ping = title.space.SystemHeapAlloc(16, 16, 1);
    pong = title.space.SystemHeapAlloc(16, 16, 1);
    CallBound(&KIV_IMP(KeInitializeEvent), ping, 1, 0);
    CallBound(&KIV_IMP(KeInitializeEvent), pong, 1, 0);
    handle = *title.registry->StartThread(std::make_unique<KernelThread>(title.runtime, 0x20000, 0, [this]() -> s32 {
      PinCurrentThread(1);
      for (;;) {
        CallBound(&KIV_IMP(KeWaitForSingleObject), ping, 0, 1, 0, 0);
        if (stop.load(std::memory_order_relaxed)) return 0;
        CallBound(&KIV_IMP(KeSetEvent), pong, 0, 0);
      }
    }));
  }
  void RoundTrip() {
    CallBound(&KIV_IMP(KeSetEvent), ping, 0, 0);
    CallBound(&KIV_IMP(KeWaitForSingleObject), pong, 0, 1, 0, 0);
  }
  ~GuestPingPong() {
    stop = true;
    CallBound(&KIV_IMP(KeSetEvent), ping, 0, 0);
    title.registry->WaitForObject(handle, 0, 0, 0, nullptr);
    (void)title.table->CloseHandle(handle);
    ThreadState::Bind(nullptr);
  }

  Title& title;
  ThreadState caller;
  u32 ping = 0, pong = 0, handle = 0;
  std::atomic<bool> stop{false};
};

// The baseline: a futex word per direction.
struct RawPingPong {
  RawChannel ping, pong;
  std::atomic<bool> stop{false};
  std::thread thread{[this] {
    PinCurrentThread(1);
    for (;;) {
      ping.Wait();
      if (stop.load(std::memory_order_relaxed)) return;
      pong.Signal();
    }
  }};
  void RoundTrip() {
    ping.Signal();
    pong.Wait();
  }
  ~RawPingPong() {
    stop = true;
    ping.Signal();
    thread.join();
  }
};

void BM_GuestEventPingPongVsRawFutex(benchmark::State& state) {
  static Title* title = new Title;
  PinCurrentThread(0);
  GuestPingPong ours(*title);
  RawPingPong raw;
  bench::MeasurePair(
      state, [&](int) { ours.RoundTrip(); }, [&](int) { raw.RoundTrip(); }, 256);
}
BENCHMARK(BM_GuestEventPingPongVsRawFutex)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
