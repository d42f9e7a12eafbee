// The C run-time title shims through their guest entries against what they stand for, on the same
// guest bytes (ratio = our time / the baseline's): kivshim_memcpy and kivshim_memset against glibc's
// memcpy and memset (goals: within 1.5x at 64 bytes, 1.1x at 4 KiB); kivshim_strchr of a byte the
// 1 KiB string does not hold against glibc's strchr, and kivshim_wcslen of 1,024 big-endian units
// against a plain loop over the same units (goals: within 1.1x).
#include <benchmark/benchmark.h>

#include <cstring>

#include "base/endian.h"
#include "bench_guest.h"
#include "kernel/exports/title_shims.h"
#include "paired_measure.h"

namespace {

using namespace kiv;

constexpr u32 kBase = bench::BenchGuest::kBase;
constexpr u32 kSource = kBase + 0x10000;       // 64-byte aligned guest blocks
constexpr u32 kDestination = kBase + 0x20000;
constexpr u32 kNarrow = kBase + 0x30000;       // 1,024 bytes of 'a' and a NUL
constexpr u32 kWide = kBase + 0x40000;         // 1,024 units of 0x3042 and a zero unit
constexpr u32 kTextLength = 1024;

struct Guest : bench::BenchGuest {
  Guest() {
    for (u32 i = 0; i < 0x10000; ++i) Host(kSource)[i] = static_cast<u8>(i * 31 + 7);
    std::memset(Host(kNarrow), 'a', kTextLength);
    Host(kNarrow)[kTextLength] = 0;
    for (u32 i = 0; i < kTextLength; ++i) StoreBE<u16>(Host(kWide) + 2 * i, 0x3042);
    StoreBE<u16>(Host(kWide) + 2 * kTextLength, 0);
  }
};

Guest& TheGuest() {
  static Guest guest;
  return guest;
}

void BM_MemcpyShim(benchmark::State& state) {
  Guest& g = TheGuest();
  size_t n = static_cast<size_t>(state.range(0));
  bench::MeasurePair(
      state,
      [&](int) {
        g.Call(&kivshim_memcpy, kDestination, kSource, n);
        benchmark::ClobberMemory();
      },
      [&](int) {
        benchmark::DoNotOptimize(n);  // a length the compiler cannot see, so glibc's copy runs
        std::memcpy(g.Host(kDestination), g.Host(kSource), n);
        benchmark::ClobberMemory();
      });
}
BENCHMARK(BM_MemcpyShim)->Arg(64)->Arg(4096);

void BM_MemsetShim(benchmark::State& state) {
  Guest& g = TheGuest();
  size_t n = static_cast<size_t>(state.range(0));
  bench::MeasurePair(
      state,
      [&](int) {
        g.Call(&kivshim_memset, kDestination, 0x5A, n);
        benchmark::ClobberMemory();
      },
      [&](int) {
        benchmark::DoNotOptimize(n);
        std::memset(g.Host(kDestination), 0x5A, n);
        benchmark::ClobberMemory();
      });
}
BENCHMARK(BM_MemsetShim)->Arg(64)->Arg(4096);

void BM_StrchrShimOfAnAbsentByte(benchmark::State& state) {
  Guest& g = TheGuest();
  int wanted = 'z';
  bench::MeasurePair(
      state, [&](int) { benchmark::DoNotOptimize(g.Call(&kivshim_strchr, kNarrow, 'z')); },
      [&](int) {
        const char* text = reinterpret_cast<const char*>(g.Host(kNarrow));
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(wanted);
        benchmark::DoNotOptimize(std::strchr(text, wanted));
      });
}
BENCHMARK(BM_StrchrShimOfAnAbsentByte);

void BM_WcslenShim(benchmark::State& state) {
  Guest& g = TheGuest();
  bench::MeasurePair(
      state, [&](int) { benchmark::DoNotOptimize(g.Call(&kivshim_wcslen, kWide)); },
      [&](int) {
        const u8* units = g.Host(kWide);
        benchmark::DoNotOptimize(units);
        u32 count = 0;
        while (LoadBE<u16>(units + 2 * count) != 0) ++count;
        benchmark::DoNotOptimize(count);
      });
}
BENCHMARK(BM_WcslenShim);

}  // namespace

BENCHMARK_MAIN();
