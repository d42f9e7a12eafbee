/*
 * Forwards each query to the runtime settings at the moment of the call and keeps no copy between
 * calls.
 */
#include "kernel/memory/memory_settings.h"

#include "kernel/settings.h"

namespace kiv::kernel::memory_settings {

bool ProtectZero() noexcept { return GetRuntimeSettings().protect_zero.Get(); }
bool ProtectOnRelease() noexcept { return GetRuntimeSettings().protect_on_release.Get(); }
bool ScribbleHeap() noexcept { return GetRuntimeSettings().scribble_heap.Get(); }

}  // namespace kiv::kernel::memory_settings
