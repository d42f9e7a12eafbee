#pragma once
// The guest record of one fiber (its guest address is the fiber handle the title holds) and the
// packing of the one-byte condition-register bits into the guest's 32-bit word.
#include <cstddef>
#include <cstring>

#include "base/endian.h"
#include "base/types.h"
#include "ppc/context.h"

namespace kiv::kernel {

// Only the words at 0 to 16, 28 and 48 are big-endian guest words; the register images are raw
// copies of the context's slots in host order.
struct GuestFiber {
  be<u32> parameter;         // 0: r3 of a created fiber's first run
  be<u32> stack_top_copy;    // 4: KTHREAD +0xD0
  be<u32> stack_base;        // 8: KTHREAD +0x5C, PCR +0x70
  be<u32> stack_limit;       // 12: KTHREAD +0x60, PCR +0x74
  be<u32> condition;         // 16: the packed condition register
  u8 zero20[8];
  be<u32> link;              // 28: LR, low 32 bits
  u8 zero32[16];
  be<u64> stack_pointer;     // 48: r1; only the low word is loaded back
  u64 gpr[18];               // 56: r14 to r31
  double fpr[18];            // 200: f14 to f31
  u8 vr14[18][16];           // 344: v14 to v31
  u8 vr64[64][16];           // 632: v64 to v127
  u8 cr2_5[16];              // 1656: the bits of cr2 to cr5
  u32 mxcsr;                 // 1672: the host floating-point control image
  u8 reserved[964];
};
static_assert(sizeof(GuestFiber) == 2640);
static_assert(offsetof(GuestFiber, stack_top_copy) == 4 && offsetof(GuestFiber, stack_base) == 8 &&
              offsetof(GuestFiber, stack_limit) == 12 && offsetof(GuestFiber, condition) == 16 &&
              offsetof(GuestFiber, link) == 28 && offsetof(GuestFiber, stack_pointer) == 48 &&
              offsetof(GuestFiber, gpr) == 56 && offsetof(GuestFiber, fpr) == 200 &&
              offsetof(GuestFiber, vr14) == 344 && offsetof(GuestFiber, vr64) == 632 &&
              offsetof(GuestFiber, cr2_5) == 1656 && offsetof(GuestFiber, mxcsr) == 1672 &&
              offsetof(GuestFiber, reserved) == 1676);

// Byte i of the context's condition bits is bit 31 - i of the word. Both run on every fiber
// switch, so eight bytes go at a time: the multiply gathers bit 0 of byte k into bit 63 - k (no two
// partial products share a bit, so nothing carries), and the broadcast, mask and add spread the bits
// back out.
inline u32 PackConditionRegister(const ppc::PPCContext& ctx) noexcept {
  u32 cr = 0;
  for (unsigned group = 0; group < 4; ++group) {
    u64 bytes;
    std::memcpy(&bytes, ctx.cr + 8 * group, 8);
    const u64 gathered = ((bytes & 0x0101010101010101ull) * 0x8040201008040201ull) >> 56;
    cr |= static_cast<u32>(gathered) << (24 - 8 * group);
  }
  return cr;
}
inline void UnpackConditionRegister(ppc::PPCContext& ctx, u32 cr) noexcept {
  for (unsigned group = 0; group < 4; ++group) {
    const u64 bits = ((cr >> (24 - 8 * group)) & 0xFFu) * 0x0101010101010101ull & 0x0102040810204080ull;
    const u64 bytes = ((bits + 0x7F7F7F7F7F7F7F7Full) >> 7) & 0x0101010101010101ull;
    std::memcpy(ctx.cr + 8 * group, &bytes, 8);
  }
}

}  // namespace kiv::kernel
