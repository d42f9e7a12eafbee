#pragma once
// What an export body finds through the calling guest thread: its bound state, the title runtime
// and address space it belongs to, and the title's object table.
#include "kernel/objects/thread_state.h"
#include "kernel/title_runtime.h"

namespace kiv::kernel::xboxkrnl {

// The calling thread's state; a host thread without a bound state and runtime stops the process.
inline ThreadState& CallingThreadState() noexcept {
  ThreadState* state = ThreadState::Get();
  if (state == nullptr || state->GetRuntime() == nullptr) [[unlikely]] {
    detail::AbortNoRuntime();
  }
  return *state;
}

inline TitleRuntime& CallingRuntime() noexcept { return *CallingThreadState().GetRuntime(); }
inline GuestAddressSpace& CallingAddressSpace() noexcept { return *CallingThreadState().GetAddressSpace(); }
inline ppc::PPCContext& CallingContext() noexcept { return *CallingThreadState().GetContext(); }

}  // namespace kiv::kernel::xboxkrnl
