#pragma once
// The guest's memory-mapped register windows. Each block is a 64 KiB window of guest addresses
// whose loads and stores go to one recipient instead of memory: block 0 the graphics registers,
// block 1 the XMA decoder. Register values pass in guest byte order, as a guest store lays them in
// memory.
//
// Translated code and host code reach the registers through ReadMMIO/WriteMMIO. A plain host access
// to a window faults (its pages have no access); the fault handler notes it and leaves it unhandled,
// since this library does not decode the faulting instruction.
#include "base/types.h"

namespace kiv::ppc {

enum class MMIOBlock : u32 { kGraphics = 0, kAudio = 1 };

inline constexpr u32 kMMIOBlockCount = 2;
inline constexpr u32 kMMIOWindowSize = 0x10000;
inline constexpr u32 kMMIOWindowBases[kMMIOBlockCount] = {0x7FC80000, 0x7FEA0000};

// Called with the byte offset inside the window and, for a store, the 32-bit value in guest byte
// order; a read returns the value in guest byte order. Both may run on any guest thread at once.
struct MMIORecipient {
  void* context = nullptr;
  u32 (*read)(void* context, u32 offset) = nullptr;
  void (*write)(void* context, u32 offset, u32 value) = nullptr;
};

// Routes a block to the recipient, replacing any earlier one. False for an unknown block or a
// recipient without both functions.
bool AttachMMIO(u32 block, const MMIORecipient& recipient) noexcept;
// Removes the route when it still belongs to this context. Returns once no call into the old
// recipient is running; must not be called from inside a recipient.
void DetachMMIO(u32 block, void* context) noexcept;

// The block whose window holds the guest address, or -1.
int FindMMIOBlock(u32 guest_address) noexcept;
inline bool IsMMIOAddress(u32 guest_address) noexcept { return FindMMIOBlock(guest_address) >= 0; }

// One 32-bit register access at a guest address. False, with nothing done, when the address is in
// no window or the window has no recipient; a read then gives 0.
bool ReadMMIO(u32 guest_address, u32* value) noexcept;
bool WriteMMIO(u32 guest_address, u32 value) noexcept;

}  // namespace kiv::ppc
