// The export-table look-up and the run-time import resolver's cached path, each against its raw
// baseline: FindByOrdinal over random ordinals of the xam.xex table, gaps included, against the
// lower-bound search (goal: under 30 ns); ResolveModuleImport on a resolved record against a plain
// function doing the same thread-local and pointer loads (goal: within 1.5x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <vector>

#include "kernel/modules/export_tables.h"
#include "kernel/modules/import_resolver.h"
#include "kernel/modules/import_source.h"
#include "kernel/objects/thread_state.h"
#include "kernel/title_runtime.h"
#include "paired_measure.h"

namespace {

using namespace kiv;
using namespace kiv::kernel;

void BM_FindByOrdinal(benchmark::State& state) {
  std::mt19937 random(1);
  std::vector<u16> ordinals(4096);
  for (u16& o : ordinals) o = static_cast<u16>(random() % 2900);  // 0 to 2899: gaps and past the end
  auto table = GetExports(ExportModule::kXam);
  kiv::bench::MeasurePair(
      state,
      [&](int i) { benchmark::DoNotOptimize(FindByOrdinal(ExportModule::kXam, ordinals[i & 4095])); },
      [&](int i) {
        u16 ordinal = ordinals[i & 4095];
        auto it = std::lower_bound(table.begin(), table.end(), ordinal,
                                   [](const ExportEntry& e, u16 o) { return e.ordinal < o; });
        const ExportEntry* found = it != table.end() && it->ordinal == ordinal ? &*it : nullptr;
        benchmark::DoNotOptimize(found);
      });
}
BENCHMARK(BM_FindByOrdinal);

void Target(ppc::PPCContext&, u8*) {}

class OneExport final : public ModuleImportSource {
 public:
  ppc::PPCFunc* ResolveImport(std::string_view, u16) override { return &Target; }
};

// The baseline's own copies of what the cached path reads: the bound thread state, its runtime, the
// published registry and its generation.
struct BaselineState {
  void* runtime;
};
thread_local BaselineState* t_baseline_state = nullptr;
std::atomic<std::atomic<u64>*> g_baseline_generation{nullptr};

[[gnu::noinline]] ppc::PPCFunc* PlainCachedLoad(ModuleImport& import) {
  BaselineState* state = t_baseline_state;
  if (state == nullptr || state->runtime == nullptr) return nullptr;
  std::atomic<u64>* generation = g_baseline_generation.load(std::memory_order_acquire);
  u64 current = generation->load(std::memory_order_acquire);
  if (std::atomic_ref<u64>(import.generation).load(std::memory_order_acquire) != current) return nullptr;
  return std::atomic_ref<ppc::PPCFunc*>(import.function).load(std::memory_order_relaxed);
}

void BM_ResolveModuleImportCached(benchmark::State& state) {
  // A runtime of no parts: the resolver only requires that the thread has one.
  static TitleRuntime runtime(static_cast<GuestAddressSpace*>(nullptr));
  ThreadState thread(1, 0x80000, 0, nullptr, &runtime);
  ThreadState::Bind(&thread);
  OneExport registry;
  PublishModuleImportSource(&registry);
  ModuleImport import{"libfoo", 1, nullptr, 0};
  ResolveModuleImport(import);

  BaselineState baseline_state{&runtime};
  t_baseline_state = &baseline_state;
  std::atomic<u64> baseline_generation{import.generation};
  g_baseline_generation = &baseline_generation;
  ModuleImport baseline_import = import;

  kiv::bench::MeasurePair(
      state, [&](int) { benchmark::DoNotOptimize(ResolveModuleImport(import)); },
      [&](int) { benchmark::DoNotOptimize(PlainCachedLoad(baseline_import)); });
  WithdrawModuleImportSource(&registry);
  ThreadState::Bind(nullptr);
}
BENCHMARK(BM_ResolveModuleImportCached);

}  // namespace

BENCHMARK_MAIN();
