#pragma once
// What the memory exports reach on the calling guest thread: its title's address space, and the
// big-endian words its pointer arguments name, checked before the export touches them.
#include "base/endian.h"
#include "base/types.h"

namespace kiv::kernel {
class GuestAddressSpace;
}

namespace kiv::kernel::xboxkrnl {

// The calling thread's address space; a thread without a title runtime stops the process.
GuestAddressSpace& CallerAddressSpace() noexcept;

// The host view of a guest word the caller may read and write; null when the four bytes are not
// mapped read-write.
be<u32>* CallerWord(GuestAddressSpace& space, u32 address) noexcept;
// The host view of a guest record the caller may read and write; null when it is not all mapped
// read-write.
u8* CallerBytes(GuestAddressSpace& space, u32 address, u32 length) noexcept;

}  // namespace kiv::kernel::xboxkrnl
