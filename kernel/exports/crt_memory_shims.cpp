// The title shims of the run-time's memory functions, each one C-library call on guest memory.
// Address 0 is refused with nothing touched (r3 = 0); a wild address or length faults in the guest
// mappings like the title's own access would.
#include <cstring>

#include "kernel/exports/shim_frame.h"

using kiv::kernel::shims::RunShim;
using kiv::kernel::shims::ShimCall;

namespace {

constexpr kiv::u32 kInvalidArgument = 22;
constexpr kiv::u32 kDestinationTooSmall = 34;

// memcpy's ranges must not overlap; moving costs nothing more and keeps an overlap defined.
void Move(ShimCall& call) {
  char* dst = call.Pointer(0);
  const char* src = call.Pointer(1);
  if (dst == nullptr || src == nullptr) return call.ReturnCount(0);
  std::memmove(dst, src, call.Word(2));
  call.ReturnPointer(dst);
}

void Fill(ShimCall& call) {
  char* dst = call.Pointer(0);
  if (dst == nullptr) return call.ReturnCount(0);
  std::memset(dst, static_cast<unsigned char>(call.Word(1)), call.Word(2));
  call.ReturnPointer(dst);
}

}  // namespace

KIV_SHIM_ENTRY(memcpy) { RunShim(ctx, membase, Move); }
KIV_SHIM_ENTRY(memmove) { RunShim(ctx, membase, Move); }
KIV_SHIM_ENTRY(memset) { RunShim(ctx, membase, Fill); }
KIV_SHIM_ENTRY(XMemSet128) { RunShim(ctx, membase, Fill); }
KIV_SHIM_ENTRY(memset_vmx) { RunShim(ctx, membase, Fill); }

KIV_SHIM_ENTRY(memchr) {
  RunShim(ctx, membase, [](ShimCall& call) {
    const char* buf = call.Pointer(0);
    if (buf == nullptr) return call.ReturnCount(0);
    call.ReturnPointer(std::memchr(buf, static_cast<unsigned char>(call.Word(1)), call.Word(2)));
  });
}

KIV_SHIM_ENTRY(memcpy_s) {
  RunShim(ctx, membase, [](ShimCall& call) {
    char* dst = call.Pointer(0);
    const kiv::u32 dst_size = call.Word(1);
    const char* src = call.Pointer(2);
    const kiv::u32 count = call.Word(3);
    if (count == 0) return call.ReturnCount(0);
    if (dst == nullptr) return call.ReturnCount(kInvalidArgument);
    if (src == nullptr) {
      std::memset(dst, 0, dst_size);
      return call.ReturnCount(kInvalidArgument);
    }
    if (dst_size < count) {
      std::memset(dst, 0, dst_size);
      return call.ReturnCount(kDestinationTooSmall);
    }
    std::memmove(dst, src, count);
    call.ReturnCount(0);
  });
}

KIV_SHIM_ENTRY(memmove_s) {
  RunShim(ctx, membase, [](ShimCall& call) {
    char* dst = call.Pointer(0);
    const kiv::u32 dst_size = call.Word(1);
    const char* src = call.Pointer(2);
    const kiv::u32 count = call.Word(3);
    if (count == 0) return call.ReturnCount(0);
    if (dst == nullptr || src == nullptr) return call.ReturnCount(kInvalidArgument);
    if (dst_size < count) return call.ReturnCount(kDestinationTooSmall);
    std::memmove(dst, src, count);
    call.ReturnCount(0);
  });
}
