#pragma once
// The host debugger: whether one traces the process, and a break into it.
#include <optional>

#include "base/types.h"

namespace kiv::platform {

// True when a debugger traces this process (the process status names a tracer), or the forced
// answer while a test has set one.
bool IsDebuggerAttached() noexcept;

// Stops in the attached debugger (SIGTRAP); without one nothing happens, since a trap that nobody
// catches would end the process, and titles break at will.
void Break() noexcept;

// Test hooks: a forced answer for IsDebuggerAttached (none restores the real one; Break still
// traps only under a real tracer) and the number of Break calls so far.
void SetDebuggerAttachedForTesting(std::optional<bool> attached) noexcept;
u64 GetBreakCountForTesting() noexcept;

}  // namespace kiv::platform
