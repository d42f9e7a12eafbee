/*
 * Publishes a process-wide table pointer with release/acquire ordering; the table is not copied,
 * so it must outlive its readers.
 */
#include "ppc/kernel_hooks.h"

#include <atomic>

namespace kiv::ppc {
namespace {
std::atomic<const KernelHooks*> g_hooks{nullptr};
}

void SetKernelHooks(const KernelHooks* hooks) noexcept { g_hooks.store(hooks, std::memory_order_release); }
const KernelHooks* GetKernelHooks() noexcept { return g_hooks.load(std::memory_order_acquire); }

}  // namespace kiv::ppc
