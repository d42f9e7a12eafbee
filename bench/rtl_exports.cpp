// The run-time library's block exports and the interrupt-time query, called through their guest
// entries on blocks in the 0x40000000 heap, against the C library and zlib on the same bytes
// (ratio = our time / the baseline's). Goals at 64 KiB: RtlCompareMemory of equal blocks within 2x
// of memcmp, RtlFillMemoryUlong within 2x of memset, RtlComputeCrc32 within 1.2x of zlib's crc32;
// KeQueryInterruptTime within 3x of clock_gettime(CLOCK_MONOTONIC). 4 KiB is printed too.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <ctime>

#include "bench_guest.h"
#include "kernel/modules/export_symbols.h"
#include "paired_measure.h"

KIV_DECLARE_IMP(RtlCompareMemory);
KIV_DECLARE_IMP(RtlFillMemoryUlong);
KIV_DECLARE_IMP(RtlComputeCrc32);
KIV_DECLARE_IMP(KeQueryInterruptTime);

namespace {

using namespace kiv;

constexpr u32 kBase = 0x40000000;
constexpr u32 kBlockA = kBase + 0x10000;
constexpr u32 kBlockB = kBase + 0x30000;

struct Guest : kiv::bench::BenchGuest {
  Guest() {
    for (u32 i = 0; i < 0x10000; ++i) Host(kBlockA)[i] = Host(kBlockB)[i] = static_cast<u8>(i * 31 + 7);
  }
};

Guest& TheGuest() {
  static Guest guest;
  return guest;
}

void BM_RtlCompareMemory(benchmark::State& state) {
  Guest& g = TheGuest();
  const auto n = static_cast<u32>(state.range(0));
  kiv::bench::MeasurePair(
      state, [&](int) { benchmark::DoNotOptimize(g.Call(&KIV_IMP(RtlCompareMemory), kBlockA, kBlockB, n)); },
      [&](int) { benchmark::DoNotOptimize(std::memcmp(g.Host(kBlockA), g.Host(kBlockB), n)); }, 16);
}
BENCHMARK(BM_RtlCompareMemory)->Arg(4096)->Arg(65536);

void BM_RtlFillMemoryUlong(benchmark::State& state) {
  Guest& g = TheGuest();
  const auto n = static_cast<u32>(state.range(0));
  kiv::bench::MeasurePair(
      state, [&](int) { g.Call(&KIV_IMP(RtlFillMemoryUlong), kBlockA, n, 0x01010101); },
      [&](int) {
        std::memset(g.Host(kBlockB), 1, n);
        benchmark::ClobberMemory();
      },
      16);
}
BENCHMARK(BM_RtlFillMemoryUlong)->Arg(4096)->Arg(65536);

void BM_RtlComputeCrc32(benchmark::State& state) {
  Guest& g = TheGuest();
  const auto n = static_cast<u32>(state.range(0));
  kiv::bench::MeasurePair(
      state, [&](int) { benchmark::DoNotOptimize(g.Call(&KIV_IMP(RtlComputeCrc32), 0, kBlockA, n)); },
      [&](int) { benchmark::DoNotOptimize(crc32(0, g.Host(kBlockA), n)); }, 16);
}
BENCHMARK(BM_RtlComputeCrc32)->Arg(4096)->Arg(65536);

void BM_KeQueryInterruptTime(benchmark::State& state) {
  Guest& g = TheGuest();
  kiv::bench::MeasurePair(
      state, [&](int) { benchmark::DoNotOptimize(g.Call(&KIV_IMP(KeQueryInterruptTime))); },
      [&](int) {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
      });
}
BENCHMARK(BM_KeQueryInterruptTime);

}  // namespace

BENCHMARK_MAIN();
