// The memory and object-manager exports through their guest entries against the heap and table
// operations they wrap, traces masked:
//   a 64 KiB committed NtAllocateVirtualMemory + release against LookupHeapByType + Alloc + Zero +
//   Release (goal: ratio at most 1.2); the same without zeroing (type 0x803000) against a bare Alloc
//   + Release (goal: at most 1.5); ObReferenceObjectByHandle against LookupByHandle +
//   ReferenceObject + pin release, each followed by the same direct DereferenceObject (goal: at most
//   1.3, no allocation).
#include <benchmark/benchmark.h>

#include "base/endian.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/base_heap.h"
#include "kernel/modules/export_symbols.h"
#include "kernel/objects/object_table.h"
#include "kernel/objects/thread_state.h"
#include "bench_title.h"
#include "paired_measure.h"

KIV_DECLARE_IMP(NtAllocateVirtualMemory);
KIV_DECLARE_IMP(NtFreeVirtualMemory);
KIV_DECLARE_IMP(ObReferenceObjectByHandle);

namespace {
using namespace kiv;
using namespace kiv::kernel;

using bench::CallBound;

// Member order matters: caller is built from the addresses of title's space and runtime, so title
// must be declared first and is destroyed last.
struct ExportBench {
  ExportBench() : caller(1, 0, 0, &title.space, &title.runtime) {
    // 0xFFFE clears bit 0 alone, the trace level, and leaves the other fifteen levels on.
    g_kernel_log.SetLevelMask(0xFFFE);  // traces off
    ThreadState::Bind(&caller);
    words = title.space.SystemHeapAlloc(16, 16, 1);
  }
  ~ExportBench() { ThreadState::Bind(nullptr); }
  // Takes a guest address and turns it into a host pointer by adding the membase; guest words are
  // big-endian.
  void Store(u32 address, u32 value) { StoreBE<u32>(title.space.GetVirtualMembase() + address, value); }

  bench::BenchTitle title;
  ThreadState caller;
  // Guest address of a 16-byte scratch block: the allocation calls use its first word for the base
  // address and the second for the size, and the reference benchmark receives its object address
  // in the first.
  u32 words = 0;
};

// One timed round through both entries; it aborts on a nonzero status, since a failed call would
// give a meaningless time.
void AllocateAndRelease(ExportBench& b, u32 type) {
  // The last round left an address here, so it is reset: a base of zero lets the call choose, and
  // the chosen address is written back for the free to read.
  b.Store(b.words, 0);
  b.Store(b.words + 4, 0x10000);
  if (CallBound(&KIV_IMP(NtAllocateVirtualMemory), b.words, b.words + 4, type, 4, 0) != 0) std::abort();
  // Release (0x8000) takes a size of zero and frees the whole region.
  b.Store(b.words + 4, 0);
  if (CallBound(&KIV_IMP(NtFreeVirtualMemory), b.words, b.words + 4, 0x8000, 0) != 0) std::abort();
}

void BM_AllocateCommittedThroughTheEntries(benchmark::State& state) {
  ExportBench b;
  bench::MeasurePair(
      state, [&](int) { AllocateAndRelease(b, 0x3000); },
      [&](int) {
        BaseHeap* heap = b.title.space.LookupHeapByType(false, 0x1000);
        u32 address = 0;
        if (!heap->Alloc(0x10000, 0x1000, kAllocReserve | kAllocCommit | kAllocCharge, 3, false, &address)) {
          std::abort();
        }
        // Zeroing is part of this baseline because the entry clears the pages for type 0x3000 too.
        b.title.space.Zero(address, 0x10000);
        heap->Release(address);
      },
      64);
}
BENCHMARK(BM_AllocateCommittedThroughTheEntries);

void BM_AllocateUnzeroedThroughTheEntries(benchmark::State& state) {
  ExportBench b;
  // 0x803000 is 0x3000 plus the bit 0x800000, which turns the zeroing off, so the baseline has no
  // Zero call.
  bench::MeasurePair(
      state, [&](int) { AllocateAndRelease(b, 0x803000); },
      [&](int) {
        BaseHeap* heap = b.title.space.LookupHeapByType(false, 0x1000);
        u32 address = 0;
        if (!heap->Alloc(0x10000, 0x1000, kAllocReserve | kAllocCommit | kAllocCharge, 3, false, &address)) {
          std::abort();
        }
        heap->Release(address);
      },
      256);
}
BENCHMARK(BM_AllocateUnzeroedThroughTheEntries);

void BM_ReferenceByHandleThroughTheEntry(benchmark::State& state) {
  ExportBench b;
  ObjectTable& table = *b.title.table;
  const u32 handle = table.CreateEvent(false, false).value();
  // The temporary pin ends with this statement, so the raw pointer relies on the handle staying
  // open until the measurement is over.
  KernelObject* object = table.LookupByHandle(handle).get();
  bench::MeasurePair(
      state,
      [&](int) {
        // A successful call leaves one reference on the object, which the dereference after it
        // drops, so the count is level after every round.
        if (CallBound(&KIV_IMP(ObReferenceObjectByHandle), handle, 0, b.words) != 0) std::abort();
        (void)table.DereferenceObject(object);
      },
      [&](int) {
        {
          // The inner block ends the pin before the dereference, so its release is timed and only
          // the explicit reference remains to be dropped.
          ObjectPin pin = table.LookupByHandle(handle);
          if (!pin || !table.ReferenceObject(pin.get())) std::abort();
          StoreBE<u32>(b.title.space.GetVirtualMembase() + b.words, pin->GetBodyAddress());
        }
        (void)table.DereferenceObject(object);
      });
  (void)table.CloseHandle(handle);
}
BENCHMARK(BM_ReferenceByHandleThroughTheEntry);

}  // namespace
BENCHMARK_MAIN();
