// A checked 4 KiB copy out of guest memory (aligned, cache-hot) against memcpy of the same bytes
// (goal: within 1.2x).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "base/capture_sink.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_memory.h"
#include "paired_measure.h"

namespace kiv::kernel {
// The two functions are a plain new and delete, so each pointer from Make must go to Destroy once;
// nothing else frees it.
struct GuestMemoryTesting {
  static GuestMemory* Make(GuestAddressSpace& space) { return new GuestMemory(space); }
  static void Destroy(GuestMemory* memory) { delete memory; }
};
}  // namespace kiv::kernel

namespace {

using kiv::u32;
using kiv::u8;
using namespace kiv::kernel;

constexpr u32 kSource = 0x50000000;
constexpr u32 kBytes = 4096;

void BM_CheckedCopyAgainstMemcpy(benchmark::State& state) {
  kiv::log::CaptureSink quiet;
  GuestAddressSpace space;
  space.Initialize();
  // Asks for 0x10000 bytes (64 KiB) at the fixed address, so the 4096 bytes copied from its start
  // lie well inside one readable block.
  space.LookupHeap(kSource)->AllocFixed(kSource, 0x10000, 0x10000, kAllocReserve | kAllocCommit,
                                        kProtectRead | kProtectWrite);
  GuestMemory* memory = GuestMemoryTesting::Make(space);
  const u8* source = space.GetVirtualMembase() + kSource;
  // Writing the source first moves its first-touch page faults out of the timed loops.
  std::memset(space.GetVirtualMembase() + kSource, 0x5A, kBytes);
  alignas(64) static u8 destination[kBytes];
  kiv::bench::MeasurePair(
      state,
      [&](int) {
        // No length is passed: the size shows only in the array type of destination, so it must
        // stay an array of kBytes.
        auto copied = memory->CopyFrom(kSource, destination);
        benchmark::DoNotOptimize(copied);
        benchmark::ClobberMemory();
      },
      [&](int) {
        std::memcpy(destination, source, kBytes);
        // Makes the compiler assume the copied bytes are read, so it cannot drop the copy.
        benchmark::ClobberMemory();
      });
  GuestMemoryTesting::Destroy(memory);
}
BENCHMARK(BM_CheckedCopyAgainstMemcpy);

}  // namespace

BENCHMARK_MAIN();
