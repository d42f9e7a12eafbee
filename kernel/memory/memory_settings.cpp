#include "kernel/memory/memory_settings.h"

#include "kernel/memory/memory_settings_testing.h"

#include <atomic>

namespace kiv::kernel::memory_settings {
namespace {
std::atomic<bool> g_protect_zero{true};
std::atomic<bool> g_protect_on_release{false};
std::atomic<bool> g_scribble_heap{false};
}  // namespace

bool ProtectZero() noexcept { return g_protect_zero.load(std::memory_order_relaxed); }
bool ProtectOnRelease() noexcept { return g_protect_on_release.load(std::memory_order_relaxed); }
bool ScribbleHeap() noexcept { return g_scribble_heap.load(std::memory_order_relaxed); }

void SetProtectZeroForTesting(bool on) noexcept { g_protect_zero.store(on); }
void SetProtectOnReleaseForTesting(bool on) noexcept { g_protect_on_release.store(on); }
void SetScribbleHeapForTesting(bool on) noexcept { g_scribble_heap.store(on); }

}  // namespace kiv::kernel::memory_settings
