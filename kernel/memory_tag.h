#pragma once
// The library's memory tag, and the order of the library's static initialisers.
#include "base/memory/tags.h"

namespace kiv::kernel {

// Tag 2, named "Runtime" when the library loads. Defined with the initialiser that names it, so
// whatever refers to the tag also links the initialiser.
extern const memory::Tag kRuntimeMemoryTag;

// Static initialisers run by ascending priority (GCC init_priority or constructor priority,
// 101 to 65535; initialisers without one run after all of these). The library's run in this order:
inline constexpr int kInitPriorityMemoryTag = 200;  // tag 2 is named "Runtime"
inline constexpr int kInitPriorityXbdmSlots = 210;  // the xbdm.xex forwarding slots are registered
inline constexpr int kInitPriorityXamSlots = 220;   // the xam.xex forwarding slots are registered

}  // namespace kiv::kernel
