#pragma once
// The runtime settings that guest memory reads where it acts. One function each, so the heaps do
// not depend on how the settings are stored.
#include "base/types.h"

namespace kiv::kernel::memory_settings {

bool ProtectZero() noexcept;       // the first 64 KiB fault on any access
bool ProtectOnRelease() noexcept;  // released memory faults on access
bool ScribbleHeap() noexcept;      // fill new heap memory with 0xCD

}  // namespace kiv::kernel::memory_settings
