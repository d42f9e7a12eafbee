// Page heap operations against their raw baselines, timed in the same run.
//  - a 64 KiB reserve+commit+release cycle in a virtual heap with protect_on_release on, against
//    the two mprotect calls it then needs (goal: within 1.5x);
//  - the same cycle with default settings, which needs no system call (goal: under 1 us), against
//    a plain 64 KiB memset as a yardstick;
//  - a system-heap page allocate/free with default settings (goal: under 1 us);
//  - the resident-memory growth of Initialize with default settings (goal: under 32 MiB).
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/capture_sink.h"
#include "kernel/memory/address_space.h"
#include "kernel/settings.h"

namespace {

using kiv::u32;
using kiv::u8;
using kiv::kernel::BaseHeap;
using kiv::kernel::GuestAddressSpace;

void SetProtectOnRelease(bool on) {
  auto& setting = kiv::kernel::GetRuntimeSettings().protect_on_release;
  setting.Parse(on ? "true" : "false");
  setting.Commit();
}

constexpr int kOpsPerBatch = 200;
constexpr u32 kBlock = 0x10000;

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

std::unique_ptr<GuestAddressSpace> MakeSpace() {
  auto space = std::make_unique<GuestAddressSpace>();
  if (!space->Initialize()) return nullptr;
  return space;
}

double TimeHeapCycles(BaseHeap* heap) {
  const auto start = Clock::now();
  for (int i = 0; i < kOpsPerBatch; ++i) {
    u32 address = 0;
    heap->Alloc(kBlock, 0, 3, 3, false, &address);
    benchmark::DoNotOptimize(address);
    heap->Release(address, nullptr);
  }
  return Since(start);
}

double TimeRawProtects(void* block) {
  const auto start = Clock::now();
  for (int i = 0; i < kOpsPerBatch; ++i) {
    ::mprotect(block, kBlock, PROT_NONE);
    ::mprotect(block, kBlock, PROT_READ | PROT_WRITE);
  }
  return Since(start);
}

double TimeMemsets(void* block) {
  const auto start = Clock::now();
  for (int i = 0; i < kOpsPerBatch; ++i) {
    std::memset(block, i, kBlock);
    benchmark::ClobberMemory();
  }
  return Since(start);
}

void ReportPair(benchmark::State& state, const char* ours, double ours_ns, const char* raw, double raw_ns) {
  const double ops = static_cast<double>(state.iterations()) * kOpsPerBatch;
  state.counters[ours] = ours_ns / ops;
  state.counters[raw] = raw_ns / ops;
  state.counters["ratio"] = ours_ns / raw_ns;
}

// Alternates batches of heap cycles with batches of the baseline on `raw`, so both see the same
// machine state.
void RunCycles(benchmark::State& state, double (*baseline)(void*), void* raw, const char* baseline_name) {
  auto space = MakeSpace();
  if (!space) {
    state.SkipWithError("set-up failed");
    return;
  }
  BaseHeap* heap = space->LookupHeap(0x40000000);
  double ours_ns = 0;
  double raw_ns = 0;
  for (auto _ : state) {
    ours_ns += TimeHeapCycles(heap);
    raw_ns += baseline(raw);
  }
  ReportPair(state, "cycle_ns", ours_ns, baseline_name, raw_ns);
}

void BM_ReserveCommitReleaseProtectOnRelease(benchmark::State& state) {
  kiv::log::CaptureSink quiet;
  // The baseline's block sits inside a large shared mapping, as a heap block sits inside its view:
  // both calls then split and re-merge the host's mapping the same way.
  constexpr size_t kArena = 64 << 20;
  void* arena = ::mmap(nullptr, kArena, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (arena == MAP_FAILED) {
    state.SkipWithError("set-up failed");
    return;
  }
  SetProtectOnRelease(true);
  RunCycles(state, TimeRawProtects, static_cast<u8*>(arena) + kArena / 2, "two_mprotects_ns");
  SetProtectOnRelease(false);
  ::munmap(arena, kArena);
}
BENCHMARK(BM_ReserveCommitReleaseProtectOnRelease);

void BM_ReserveCommitReleaseDefault(benchmark::State& state) {
  kiv::log::CaptureSink quiet;
  void* raw = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (raw == MAP_FAILED) {
    state.SkipWithError("set-up failed");
    return;
  }
  RunCycles(state, TimeMemsets, raw, "memset_64k_ns");
  ::munmap(raw, kBlock);
}
BENCHMARK(BM_ReserveCommitReleaseDefault);

void BM_SystemHeapPage(benchmark::State& state) {
  kiv::log::CaptureSink quiet;
  auto space = MakeSpace();
  if (!space) {
    state.SkipWithError("set-up failed");
    return;
  }
  // A system range that is not empty: the search has runs to skip, as it has in a running title.
  for (int i = 0; i < 4096; ++i) space->SystemHeapAlloc(0x40, 0, 0);
  void* raw = std::malloc(0x1000);
  double ours_ns = 0;
  double raw_ns = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kOpsPerBatch; ++i) {
      const u32 address = space->SystemHeapAlloc(0x40, 0, 0);
      benchmark::DoNotOptimize(address);
      space->SystemHeapFree(address, nullptr);
    }
    ours_ns += Since(start);
    // The baseline: a zeroed block from the host allocator.
    start = Clock::now();
    for (int i = 0; i < kOpsPerBatch; ++i) {
      void* p = std::calloc(1, 0x40);
      benchmark::DoNotOptimize(p);
      std::free(p);
    }
    raw_ns += Since(start);
  }
  std::free(raw);
  ReportPair(state, "alloc_free_ns", ours_ns, "calloc_free_ns", raw_ns);
}
BENCHMARK(BM_SystemHeapPage);

long ResidentBytes() {
  long pages_total = 0;
  long pages_resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
  std::fclose(f);
  return pages_resident * ::sysconf(_SC_PAGESIZE);
}

void BM_InitializeResidentGrowth(benchmark::State& state) {
  kiv::log::CaptureSink quiet;
  double growth = 0;
  double init_ns = 0;
  for (auto _ : state) {
    const long before = ResidentBytes();
    const auto start = Clock::now();
    auto space = MakeSpace();
    init_ns += Since(start);
    growth += static_cast<double>(ResidentBytes() - before);
    benchmark::DoNotOptimize(space.get());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["rss_growth_mib"] = growth / n / (1 << 20);
  state.counters["initialize_us"] = init_ns / n / 1000;
}
BENCHMARK(BM_InitializeResidentGrowth)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
