// Guest allocator pools against their raw baselines, timed in the same run: a free and an allocate
// of random sizes from 16 to 4096 bytes per step, over a window of live blocks,
//  - GuestAllocator (mutex, statistics, checked pool) against the same TLSF calls on an unchecked
//    pool without mutex or statistics (goal: within 1.3x);
//  - and, for the record, against glibc malloc/free.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>

#include "base/capture_sink.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_allocator.h"
#include "paired_measure.h"

namespace {

using kiv::u32;
using kiv::u8;
using kiv::kernel::GuestAddressSpace;
using kiv::kernel::GuestAllocator;
using kiv::kernel::GuestPool;
namespace tlsf = kiv::memory::tlsf;

constexpr u32 kPoolBytes = 16 << 20;
constexpr u32 kRawRegion = 0x50000000;
constexpr int kLive = 256;       // blocks kept live at once
constexpr int kSizeCount = 4096;

struct Workload {
  u32 sizes[kSizeCount];
  Workload() {
    std::mt19937 rng(42);
    for (u32& size : sizes) size = 16 + rng() % (4096 - 16 + 1);
  }
  u32 Size(int step) const { return sizes[step & (kSizeCount - 1)]; }
};

// Replaces the block in one slot of the live window: free the old, allocate the new.
template <typename Allocate, typename Free>
struct Window {
  void* slots[kLive] = {};
  int step = 0;
  void Step(const Workload& work, Allocate& allocate, Free& free) {
    void*& slot = slots[step & (kLive - 1)];
    free(slot);
    slot = allocate(work.Size(step));
    benchmark::DoNotOptimize(slot);
    ++step;
  }
};

class Fixture {
 public:
  Fixture() {
    kiv::log::CaptureSink quiet;
    space_.Initialize();
    pool_ = std::move(*GuestAllocator::Create(space_, kPoolBytes, 0x10, false, 0x1000, 0, GuestPool::kGuestHeap));
    // The baseline pool lives in guest memory as well, so both sides see the same kind of pages.
    space_.LookupHeap(kRawRegion)->AllocFixed(kRawRegion, kPoolBytes, 0x10000, kiv::kernel::kAllocReserve | kiv::kernel::kAllocCommit,
                                              kiv::kernel::kProtectRead | kiv::kernel::kProtectWrite);
    tlsf::UncheckedPool::Create(space_.GetVirtualMembase() + kRawRegion, kPoolBytes, &raw_);
  }
  ~Fixture() { pool_.reset(); }
  GuestAllocator& pool() { return *pool_; }
  tlsf::UncheckedPool& raw() { return raw_; }

 private:
  GuestAddressSpace space_;
  std::unique_ptr<GuestAllocator> pool_;
  tlsf::UncheckedPool raw_;
};

const Workload kWork;

void BM_GuestAllocatorAgainstUncheckedTlsf(benchmark::State& state) {
  Fixture fixture;
  auto ours_allocate = [&](u32 size) { return fixture.pool().Allocate(size); };
  auto ours_free = [&](void* p) { fixture.pool().Free(p); };
  auto raw_allocate = [&](u32 size) { return fixture.raw().Allocate(16, size); };
  auto raw_free = [&](void* p) { fixture.raw().Free(p); };
  Window<decltype(ours_allocate), decltype(ours_free)> ours;
  Window<decltype(raw_allocate), decltype(raw_free)> raw;
  kiv::bench::MeasurePair(
      state, [&](int) { ours.Step(kWork, ours_allocate, ours_free); },
      [&](int) { raw.Step(kWork, raw_allocate, raw_free); });
  for (void* p : ours.slots) fixture.pool().Free(p);
}
BENCHMARK(BM_GuestAllocatorAgainstUncheckedTlsf);

void BM_GuestAllocatorAgainstMalloc(benchmark::State& state) {
  Fixture fixture;
  auto ours_allocate = [&](u32 size) { return fixture.pool().Allocate(size); };
  auto ours_free = [&](void* p) { fixture.pool().Free(p); };
  auto malloc_allocate = [](u32 size) { return std::malloc(size); };
  auto malloc_free = [](void* p) { std::free(p); };
  Window<decltype(ours_allocate), decltype(ours_free)> ours;
  Window<decltype(malloc_allocate), decltype(malloc_free)> system;
  kiv::bench::MeasurePair(
      state, [&](int) { ours.Step(kWork, ours_allocate, ours_free); },
      [&](int) { system.Step(kWork, malloc_allocate, malloc_free); });
  for (void* p : ours.slots) fixture.pool().Free(p);
  for (void* p : system.slots) std::free(p);
}
BENCHMARK(BM_GuestAllocatorAgainstMalloc);

}  // namespace

BENCHMARK_MAIN();
