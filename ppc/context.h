#pragma once
// The register file of one guest thread, laid out exactly as translated code expects it.
#include <cstddef>
#include <cstdint>

#include "base/endian.h"
#include "base/types.h"

namespace kiv::ppc {

struct alignas(16) PPCVector {
  u8 bytes[16];
};

struct PPCContext {
  u64 r3;          // 0x000 first argument and result
  u64 r0;          // 0x008
  u64 r1;          // 0x010 guest stack pointer
  u64 r2;          // 0x018
  u64 r4;          // 0x020
  u64 r5;          // 0x028
  u64 r6;          // 0x030
  u64 r7;          // 0x038
  u64 r8;          // 0x040
  u64 r9;          // 0x048
  u64 r10;         // 0x050
  u64 r11;         // 0x058
  u64 r12;         // 0x060
  u64 r13;         // 0x068 guest address of the processor control region
  u64 r14_31[18];  // 0x070
  u64 lr;          // 0x100
  u64 ctr;         // 0x108
  u64 xer;         // 0x110
  u64 reserve;     // 0x118 reservation address of lwarx/stwcx.
  u32 fpscr;       // 0x120 set to 0x0200A000 at thread creation
  u8 cr[32];       // 0x124 one byte per condition bit
  u32 mxcsr;       // 0x144 host floating-point control image
  u8 vscr_sat;     // 0x148
  u8 non_java;     // 0x149 set to 1 at thread creation
  u8 pad14a[6];
  void* thread_state;  // 0x150 owning ThreadState
  u64 pad158;
  double f[32];        // 0x160
  PPCVector v[128];    // 0x260
  u8* stop_flag;       // 0xA60 host pointer to the thread's stop-flag byte, may be null
  u8 padA68[0x18];

  // General register n (0..31) by number.
  u64& gpr(unsigned n) noexcept {
    switch (n) {
      case 0: return r0;
      case 1: return r1;
      case 2: return r2;
      case 3: return r3;
      default: break;
    }
    if (n <= 13) return (&r4)[n - 4];
    return r14_31[n - 14];
  }
};

KIV_ASSERT_OFFSET(PPCContext, r3, 0x00);
KIV_ASSERT_OFFSET(PPCContext, r1, 0x10);
KIV_ASSERT_OFFSET(PPCContext, r4, 0x20);
KIV_ASSERT_OFFSET(PPCContext, r10, 0x50);
KIV_ASSERT_OFFSET(PPCContext, r13, 0x68);
KIV_ASSERT_OFFSET(PPCContext, r14_31, 0x70);
KIV_ASSERT_OFFSET(PPCContext, lr, 0x100);
KIV_ASSERT_OFFSET(PPCContext, fpscr, 0x120);
KIV_ASSERT_OFFSET(PPCContext, cr, 0x124);
KIV_ASSERT_OFFSET(PPCContext, mxcsr, 0x144);
KIV_ASSERT_OFFSET(PPCContext, vscr_sat, 0x148);
KIV_ASSERT_OFFSET(PPCContext, non_java, 0x149);
KIV_ASSERT_OFFSET(PPCContext, thread_state, 0x150);
KIV_ASSERT_OFFSET(PPCContext, f, 0x160);
KIV_ASSERT_OFFSET(PPCContext, v, 0x260);
KIV_ASSERT_OFFSET(PPCContext, stop_flag, 0xA60);
static_assert(sizeof(PPCContext) == 2688);

// Every translated function and every export has this shape.
using PPCFunc = void(PPCContext& ctx, u8* membase);

}  // namespace kiv::ppc
