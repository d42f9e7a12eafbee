#pragma once
// The library's memory tag.
#include "base/memory/tags.h"

namespace kiv::kernel {

// Tag 2, named "Runtime" when the library loads (kernel/memory_tag.cpp), before any other static
// initialiser of the library: GCC init_priority runs by ascending priority (101 to 65535), and
// initialisers without one run after all of these.
inline constexpr memory::Tag kRuntimeMemoryTag{2};
inline constexpr int kInitPriorityMemoryTag = 200;

}  // namespace kiv::kernel
