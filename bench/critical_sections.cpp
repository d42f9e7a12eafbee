// Uncontended RtlEnterCriticalSection + RtlLeaveCriticalSection through the exports' guest entries on
// a guest thread, against pthread_mutex_lock + pthread_mutex_unlock on the same host thread (goal:
// ratio at most 1.5). The benchmarks run on a KernelThread of a title, so the section's owner is
// that thread's KTHREAD, as for a title.
#include <pthread.h>

#include <cstdlib>

#include <benchmark/benchmark.h>

#include "bench_title.h"
#include "kernel/memory/address_space.h"
#include "kernel/modules/export_symbols.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/xboxkrnl/critical_sections.h"
#include "paired_measure.h"

KIV_DECLARE_IMP(RtlEnterCriticalSection);
KIV_DECLARE_IMP(RtlLeaveCriticalSection);

namespace {
using namespace kiv;
using namespace kiv::kernel;

void BM_CriticalSectionEnterLeave(benchmark::State& state) {
  KernelThread* thread = KernelThread::GetCallingThread();
  if (thread == nullptr) std::abort();
  ppc::PPCContext& ctx = *thread->GetThreadState()->GetContext();
  GuestAddressSpace& space = *thread->GetAddressSpace();
  u8* const membase = space.GetVirtualMembase();
  const u32 section = space.SystemHeapAlloc(sizeof(X_RTL_CRITICAL_SECTION), 32, 1);
  xboxkrnl::RtlInitializeCriticalSectionAndSpinCount(reinterpret_cast<X_RTL_CRITICAL_SECTION*>(membase + section),
                                                     4000);
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  bench::MeasurePair(
      state,
      [&](int) {
        ctx.r3 = section;
        KIV_IMP(RtlEnterCriticalSection)(ctx, membase);
        ctx.r3 = section;
        KIV_IMP(RtlLeaveCriticalSection)(ctx, membase);
      },
      [&](int) {
        pthread_mutex_lock(&mutex);
        pthread_mutex_unlock(&mutex);
        benchmark::ClobberMemory();
      });
  pthread_mutex_destroy(&mutex);
  space.SystemHeapFree(section, nullptr);
}
BENCHMARK(BM_CriticalSectionEnterLeave);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  static bench::BenchTitle title;
  auto handle = title.registry->StartThread(std::make_unique<KernelThread>(title.runtime, 0x20000, 0, [] {
    benchmark::RunSpecifiedBenchmarks();
    return s32{0};
  }));
  if (!handle) return 1;
  title.registry->WaitForObject(*handle, 0, 0, 0, nullptr);
  (void)title.table->CloseHandle(*handle);
  benchmark::Shutdown();
  return 0;
}
