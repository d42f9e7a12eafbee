/*
 * Turns an import record into a host function, caching the answer in the record itself.
 * ResolveModuleImport returns the cached function while the record's generation equals the
 * process-wide count; otherwise ResolveSlow asks the published source under a lock and stamps the
 * record anew. Advancing the count therefore makes resolved records stale without touching them.
 */
#include "kernel/modules/import_resolver.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "base/log.h"
#include "kernel/log_categories.h"
#include "kernel/modules/import_source.h"
#include "kernel/objects/thread_state.h"

namespace kiv::kernel {
namespace {

std::atomic<ModuleImportSource*> g_import_source{nullptr};
// Starts at 1 so that 0 stays free to mark a record that is unresolved or being rewritten.
std::atomic<u64> g_import_generation{1};
// Resolution is rare (once per record and module set); one lock for all of it keeps it simple.
std::mutex g_resolver_mutex;

[[noreturn, gnu::cold]] void AbortUnresolved(const ModuleImport& import, std::string_view library) {
  log::Write(g_cpu_log, log::kFatal, "Unresolved import of ordinal {} from {}", import.ordinal, library);
  // abort() runs no destructors or exit handlers, so the log is flushed first or the message could
  // be lost.
  log::Flush();
  std::abort();
}

[[gnu::noinline]] ppc::PPCFunc* ResolveSlow(ModuleImport& import, ModuleImportSource* source, u64 generation) {
  std::string_view library = import.library ? std::string_view(import.library) : std::string_view();
  std::lock_guard lock(g_resolver_mutex);
  ppc::PPCFunc* function = source ? source->ResolveImport(library, import.ordinal) : nullptr;
  if (function == nullptr) AbortUnresolved(import, library);
  // A reader that sees the new generation also sees the function stored before it; one that reads
  // the zero in between resolves again.
  std::atomic_ref<u64> cached_generation(import.generation);
  cached_generation.store(0, std::memory_order_relaxed);
  std::atomic_ref<ppc::PPCFunc*>(import.function).store(function, std::memory_order_release);
  cached_generation.store(generation, std::memory_order_release);
  return function;
}

}  // namespace

u64 ModuleImportSource::Generation() const noexcept { return CurrentImportGeneration(); }

void ModuleImportSource::AdvanceGeneration() noexcept { g_import_generation.fetch_add(1, std::memory_order_acq_rel); }

u64 CurrentImportGeneration() noexcept { return g_import_generation.load(std::memory_order_acquire); }

void PublishModuleImportSource(ModuleImportSource* source) noexcept {
  g_import_source.store(source, std::memory_order_release);
}

void WithdrawModuleImportSource(ModuleImportSource* source) noexcept {
  g_import_source.compare_exchange_strong(source, nullptr, std::memory_order_acq_rel);
}

ModuleImportSource* CurrentModuleImportSource() noexcept { return g_import_source.load(std::memory_order_acquire); }

ppc::PPCFunc* ResolveModuleImport(ModuleImport& import) {
  ThreadState* state = ThreadState::Get();
  if (state == nullptr || state->GetRuntime() == nullptr) [[unlikely]] {
    detail::AbortNoRuntime();
  }
  ModuleImportSource* source = g_import_source.load(std::memory_order_acquire);
  // Read before the look-up: if a module loads meanwhile and moves the count from 5 to 6, the
  // record is stamped 5 and the next call resolves it again.
  u64 generation = source ? g_import_generation.load(std::memory_order_acquire) : 0;
  if (std::atomic_ref<u64>(import.generation).load(std::memory_order_acquire) == generation) [[likely]] {
    ppc::PPCFunc* cached = std::atomic_ref<ppc::PPCFunc*>(import.function).load(std::memory_order_relaxed);
    // Without a source the wanted generation is 0, which a zero-filled record matches; its null
    // function sends it on to ResolveSlow, which ends the process.
    if (cached != nullptr) [[likely]] {
      return cached;
    }
  }
  return ResolveSlow(import, source, generation);
}

}  // namespace kiv::kernel
