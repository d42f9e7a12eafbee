// _snprintf of "%s %d %08X %.3f" through its __imp__ entry against glibc's snprintf into a buffer
// of the same size. Ours copies the guest format, reads the string through the checked range,
// formats the float through the thread's classic-locale stream and copies the text back.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdio>
#include <cstring>

#include "kernel/modules/export_symbols.h"
#include "bench_guest.h"
#include "paired_measure.h"

KIV_DECLARE_IMP(_snprintf);

namespace kiv::bench {
namespace {

void SnprintfMixed(benchmark::State& state) {
  BenchGuest call;
  const u32 format = BenchGuest::kBase + 0x100, name = BenchGuest::kBase + 0x200, buffer = BenchGuest::kBase + 0x400;
  constexpr const char* kFormat = "%s %d %08X %.3f";
  std::memcpy(call.Host(format), kFormat, std::strlen(kFormat) + 1);
  std::memcpy(call.Host(name), "player", 7);
  constexpr u32 kCount = 64;
  char host[kCount];
  ppc::PPCContext& ctx = *call.ctx;
  // A check that the call formats: a failed run would time nothing.
  ctx.r3 = buffer; ctx.r4 = kCount; ctx.r5 = format; ctx.r6 = name; ctx.r7 = 7; ctx.r8 = 0xBEEF;
  ctx.r9 = std::bit_cast<u64>(3.14159);
  KIV_IMP(_snprintf)(ctx, call.space.GetVirtualMembase());
  if (std::strcmp(reinterpret_cast<const char*>(call.Host(buffer)), "player 7 0000BEEF 3.142") != 0) {
    state.SkipWithError("_snprintf did not format");
    return;
  }
  MeasurePair(
      state,
      [&](int i) {
        ctx.r3 = buffer;
        ctx.r4 = kCount;
        ctx.r5 = format;
        ctx.r6 = name;
        ctx.r7 = static_cast<u64>(i);
        ctx.r8 = 0xBEEF;
        ctx.r9 = std::bit_cast<u64>(3.14159 + i);
        KIV_IMP(_snprintf)(ctx, call.space.GetVirtualMembase());
        benchmark::DoNotOptimize(ctx.r3);
      },
      [&](int i) {
        const int n = std::snprintf(host, kCount, kFormat, "player", i, 0xBEEFu, 3.14159 + i);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(host);
      },
      256);
}
BENCHMARK(SnprintfMixed);

}  // namespace
}  // namespace kiv::bench

BENCHMARK_MAIN();
