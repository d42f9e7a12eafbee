#pragma once
// Write watching of guest physical memory: a listener (the graphics module) registers a callback,
// asks for physical ranges to be watched, and is called when the title next writes there. A watched
// host page of a physical view is read-only (or no access) on the host while the guest may write
// it; the first write faults, runs the callbacks and opens the page again.
#include <utility>

#include "base/types.h"

namespace kiv::kernel {

// Told that [physical_start, physical_start + length) was written. With `exact` false (a fault) the
// listener answers the physical {start, length} it has invalidated, which may widen what gets
// unwatched; with `exact` true the answer is ignored. Runs with the host-page reconcile lock held,
// possibly inside the fault handler: it must not allocate or free guest memory in a physical view,
// register callbacks, take a lock the writing thread may hold, or fault.
using PhysicalInvalidationCallback = std::pair<u32, u32> (*)(void* context, u32 physical_start, u32 length,
                                                             bool exact);

struct PhysicalInvalidationRecord {
  PhysicalInvalidationCallback callback;
  void* context;
};

// The physical range a fault unwatches: the touched pages [first, first + length), widened to the
// intersection of what every listener invalidated (`invalidated_start` the largest start,
// `invalidated_end` the smallest inclusive end), but never past the 4 MiB block that holds the
// touched pages. Returns the inclusive {first, last} physical addresses.
std::pair<u32, u32> WidenUnwatchRange(u32 first, u32 length, u32 invalidated_start, u32 invalidated_end) noexcept;

}  // namespace kiv::kernel
