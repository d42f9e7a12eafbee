#pragma once
// Guest interrupts nest per host thread; the outermost one to end drains the title's DPC queue.
#include "kernel/objects/thread_state.h"

namespace kiv::kernel {

inline void EnterInterrupt() noexcept { ++detail::t_interrupt_nesting; }
// True when this left the outermost interrupt of the host thread.
inline bool LeaveInterrupt() noexcept { return --detail::t_interrupt_nesting == 0; }
inline bool IsInInterrupt() noexcept { return detail::t_interrupt_nesting > 0; }

}  // namespace kiv::kernel
