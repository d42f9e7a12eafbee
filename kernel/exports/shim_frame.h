#pragma once
// The frame of the title shims (`kivshim_<name>`): the C run-time's functions that a translated title
// calls instead of its own statically linked copies. A shim checks the stop flag, reads the low 32 bits
// of r3 to r6, does its work on guest memory, writes r3 and checks the stop flag again; the result
// writers say how each kind of result is widened.
#include "base/types.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "ppc/context.h"

// The exported definition of one title shim, `kivshim_<name>`, followed by its body.
#define KIV_SHIM_ENTRY(name)                                                                      \
  extern "C" KIV_EXPORT void kivshim_##name(::kiv::ppc::PPCContext& ctx, ::kiv::u8* membase); \
  extern "C" void kivshim_##name(::kiv::ppc::PPCContext& ctx, ::kiv::u8* membase)

namespace kiv::kernel::shims {

// The arguments of one shim call and where its result goes.
class ShimCall {
 public:
  ShimCall(ppc::PPCContext& ctx, u8* membase) noexcept : ctx_(ctx), membase_(membase) {}

  // The low 32 bits of r3 (index 0) to r6 (index 3).
  u32 Word(unsigned index) const noexcept {
    return static_cast<u32>(index == 0 ? ctx_.r3 : (&ctx_.r4)[index - 1]);
  }
  // The host pointer of the guest address in the argument, null for address 0.
  template <typename T = char>
  T* Pointer(unsigned index) const noexcept {
    const u32 address = Word(index);
    return address == 0 ? nullptr : reinterpret_cast<T*>(membase_ + address);
  }

  // A pointer result as its guest address (0 for null), zero-extended.
  void ReturnPointer(const void* host) noexcept {
    ctx_.r3 = host == nullptr ? 0 : static_cast<u32>(static_cast<const u8*>(host) - membase_);
  }
  // A comparison result, sign-extended from 32 bits.
  void ReturnCompare(s32 value) noexcept { ctx_.r3 = static_cast<u64>(static_cast<s64>(value)); }
  // A count or an error code, zero-extended.
  void ReturnCount(u32 value) noexcept { ctx_.r3 = value; }

  ppc::PPCContext& context() noexcept { return ctx_; }
  u8* membase() const noexcept { return membase_; }

 private:
  ppc::PPCContext& ctx_;
  u8* membase_;
};

// Runs one shim body between the two stop checks.
template <typename Body>
[[gnu::always_inline]] inline void RunShim(ppc::PPCContext& ctx, u8* membase, Body&& body) {
  xboxkrnl::frame::CheckStop(ctx);
  ShimCall call(ctx, membase);
  body(call);
  xboxkrnl::frame::CheckStop(ctx);
}

}  // namespace kiv::kernel::shims
