// Handle look-ups and by-address signals, each against its raw baseline in the same run, on one
// thread and on eight threads with objects of their own:
//   a handle look-up with its pin taken and released against an array index plus an atomic
//   increment and decrement (goal: within 3x);
//   a by-address signal of a title-built event with no waiter against the platform Event::Set with
//   no waiter (goal: within 5x);
//   eight threads at least 4x the items per second of one (on 8 or more cores).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "base/capture_sink.h"
#include "base/endian.h"
#include "base/platform/event.h"
#include "kernel/memory/address_space.h"
#include "kernel/objects/guest_dispatcher_objects.h"
#include "kernel/objects/object_table.h"
#include "paired_measure.h"

namespace {

using namespace kiv;
using namespace kiv::kernel;

struct Shared {
  log::CaptureSink quiet;
  GuestAddressSpace space;
  std::unique_ptr<ObjectTable> table;
  Shared() {
    space.Initialize();
    table = std::make_unique<ObjectTable>(&space);
  }
};

Shared& GetShared() {
  static Shared* shared = new Shared();  // kept for the whole run: threads of later runs use it
  return *shared;
}

// Per-thread times and ratios are averaged over the threads; ours_calls_per_s is summed, so the
// eight-thread run shows the scaling against the one-thread run.
void ReportOverThreads(benchmark::State& state) {
  for (auto& [name, counter] : state.counters) counter.flags = benchmark::Counter::kAvgThreads;
  const double ours_ns = state.counters["ours_ns"].value;
  if (ours_ns > 0) state.counters["ours_calls_per_s"] = benchmark::Counter(1e9 / ours_ns);
}

void BM_HandleLookupAgainstIndexAndAtomics(benchmark::State& state) {
  Shared& shared = GetShared();
  const u32 handle = shared.table->CreateEvent(false, false).value();
  struct alignas(64) Baseline {
    std::atomic<u32> count{0};
    void* slots[64] = {};
  };
  auto baseline = std::make_unique<Baseline>();
  baseline->slots[handle % 64] = baseline.get();
  bench::MeasurePair(
      state,
      [&](int) {
        ObjectPin pin = shared.table->LookupByHandle(handle);
        benchmark::DoNotOptimize(pin.get());
      },
      [&](int) {
        auto* slot = static_cast<Baseline*>(baseline->slots[handle % 64]);
        benchmark::DoNotOptimize(slot);
        slot->count.fetch_add(1, std::memory_order_relaxed);
        slot->count.fetch_sub(1, std::memory_order_acq_rel);
      });
  ReportOverThreads(state);
  (void)shared.table->CloseHandle(handle);
}
BENCHMARK(BM_HandleLookupAgainstIndexAndAtomics)->Threads(1)->Threads(8)->UseRealTime();

void BM_AdoptedEventSignalAgainstPlatformSet(benchmark::State& state) {
  Shared& shared = GetShared();
  const u32 address = shared.space.SystemHeapAlloc(sizeof(X_KEVENT), 32, 1);
  auto* header = reinterpret_cast<X_DISPATCH_HEADER*>(shared.space.GetVirtualMembase() + address);
  header->type = static_cast<u8>(DispatchType::kSynchronizationEvent);
  (void)shared.table->GetOrCreateGuestObject(address, kAnyHeaderType);  // adopted before timing
  auto platform_event = platform::Event::CreateAutoResetEvent(false);
  bench::MeasurePair(
      state,
      [&](int) {
        ObjectPin pin = shared.table->GetOrCreateGuestObject(address, kAnyHeaderType);
        pin->As<EventObject>()->Set();
      },
      [&](int) { platform_event->Set(); });
  ReportOverThreads(state);
  shared.table->ForgetGuestObject(address);
}
BENCHMARK(BM_AdoptedEventSignalAgainstPlatformSet)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
