#pragma once
// Guest stacks of guest threads: a 64 KiB inaccessible guard, the stack filled with 0xBE, and the
// thread's TLS area on top, in the heap that serves 0x70000000.
#include <expected>

#include "base/types.h"
#include "kiv/error.h"

namespace kiv::kernel {

class GuestAddressSpace;

struct GuestStack {
  u32 base;   // start of the reservation (the guard)
  u32 limit;  // lowest stack address
  u32 top;    // first byte of the TLS area
};

inline constexpr u32 kGuestStackGuard = 0x10000;
inline constexpr u32 kMinimumThreadStack = 0x4000;
inline constexpr u32 kMaximumTLSSlots = 256;

// The requested size, else the default, else 64 KiB; rounded up to 4 KiB and raised to the minimum
// when not above it.
u32 ComputeStackSize(u32 requested, u32 default_size, u32 minimum) noexcept;
// The slot count rounded up to a multiple of 4, at most 256 (more is logged).
u32 RoundTLSSlotCount(u32 count) noexcept;
// Reserves guard, stack and TLS area; the commit of a guest thread's stack is charged to the title
// budget. Any heap failure releases the reservation and gives status 0xC0000017.
std::expected<GuestStack, Error> AllocateGuestStack(GuestAddressSpace* space, u32 stack_size, u32 tls_bytes,
                                                    bool guest);
// Releases the reservation that starts at `base`; 0 does nothing.
void FreeGuestStack(GuestAddressSpace* space, u32 base);

}  // namespace kiv::kernel
