// Guest printf formats and arguments through the printf exports, over a guest block that holds the
// format, a va_list, a text area and the output buffer.
//   input: [export] [count] [8 x 8-byte arguments] [format bytes...]
//   export: sprintf, _snprintf, _vsnprintf, swprintf, _snwprintf, _vscwprintf, DbgPrint, vsprintf.
//   An argument with bit 32 set is turned into an address inside the text area, so %s, %Z and %n
//   reach real guest text; the others stay as they came (mostly addresses no heap holds).
// Beyond memory safety: a plain narrow form that succeeds leaves its text and one zero in the
// buffer, and a counted form never writes past its count.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "base/endian.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/base_heap.h"
#include "kernel/memory/heap_types.h"
#include "kernel/modules/export_symbols.h"
#include "kernel/objects/thread_state.h"
#include "ppc/context.h"

KIV_DECLARE_IMP(sprintf);
KIV_DECLARE_IMP(_snprintf);
KIV_DECLARE_IMP(_vsnprintf);
KIV_DECLARE_IMP(swprintf);
KIV_DECLARE_IMP(_snwprintf);
KIV_DECLARE_IMP(_vscwprintf);
KIV_DECLARE_IMP(DbgPrint);
KIV_DECLARE_IMP(vsprintf);

namespace {

using kiv::u32;
using kiv::u64;
using kiv::u8;

constexpr u32 kBlockSize = 0x10000;
constexpr u32 kFormat = 0x1000, kVaList = 0x3000, kText = 0x4000, kBuffer = 0x8000, kStack = 0xC000;
constexpr u32 kBufferSize = kStack - kBuffer - 0x100;

struct Harness {
  kiv::kernel::GuestAddressSpace space;
  u32 block = 0;
  kiv::kernel::ThreadState* thread = nullptr;

  Harness() {
    kiv::kernel::g_title_log.SetLevelMask(0);
    if (!space.Initialize()) __builtin_trap();
    kiv::kernel::BaseHeap* heap = space.LookupHeapByType(false, 0x1000);
    if (!heap || !heap->Alloc(kBlockSize, 0x1000, kiv::kernel::kAllocReserve | kiv::kernel::kAllocCommit,
                              kiv::kernel::kProtectRead | kiv::kernel::kProtectWrite, false, &block)) {
      __builtin_trap();
    }
    thread = new kiv::kernel::ThreadState(1, block + kStack, 0, &space, nullptr);
    kiv::kernel::ThreadState::Bind(thread);
  }
  u8* Host(u32 offset) const { return space.GetVirtualMembase() + block + offset; }
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "guest_printf_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness harness;
  if (size < 2 + 64) return 0;
  const u8 which = data[0] % 8;
  const u32 count = data[1];
  u64 args[8];
  std::memcpy(args, data + 2, sizeof(args));
  const u8* format = data + 2 + 64;
  const size_t format_size = std::min<size_t>(size - 2 - 64, kVaList - kFormat - 2);

  std::memset(harness.Host(0), 0, kBlockSize);
  std::memcpy(harness.Host(kFormat), format, format_size);
  std::memcpy(harness.Host(kText), format, format_size);  // text for %s and %Z to read
  for (u64& arg : args) {
    if (arg & (u64{1} << 32)) arg = harness.block + kText + (arg & 0xFFF);
  }
  for (int k = 0; k < 8; ++k) kiv::StoreBE<u64>(harness.Host(kVaList + 8 * k), args[k]);
  for (int k = 0; k < 8; ++k) kiv::StoreBE<u64>(harness.Host(kStack + 0x50 + 8 * k), args[k]);
  std::memset(harness.Host(kBuffer), 0xEE, kBufferSize);

  kiv::ppc::PPCContext& ctx = *harness.thread->GetContext();
  const u32 buffer = harness.block + kBuffer, fmt = harness.block + kFormat, list = harness.block + kVaList;
  ctx.r1 = harness.block + kStack;
  u64* regs = &ctx.r4;  // r4 to r10
  auto variadic = [&](int first) {
    for (int k = 0; first + k < 8; ++k) (first + k == 0 ? ctx.r3 : regs[first + k - 1]) = args[k];
  };
  switch (which) {
    case 0: variadic(2); ctx.r3 = buffer; ctx.r4 = fmt; KIV_IMP(sprintf)(ctx, harness.space.GetVirtualMembase()); break;
    case 1: variadic(3); ctx.r3 = buffer; ctx.r4 = count; ctx.r5 = fmt; KIV_IMP(_snprintf)(ctx, harness.space.GetVirtualMembase()); break;
    case 2: ctx.r3 = buffer; ctx.r4 = count; ctx.r5 = fmt; ctx.r6 = list; KIV_IMP(_vsnprintf)(ctx, harness.space.GetVirtualMembase()); break;
    case 3: variadic(2); ctx.r3 = buffer; ctx.r4 = fmt; KIV_IMP(swprintf)(ctx, harness.space.GetVirtualMembase()); break;
    case 4: variadic(3); ctx.r3 = buffer; ctx.r4 = count; ctx.r5 = fmt; KIV_IMP(_snwprintf)(ctx, harness.space.GetVirtualMembase()); break;
    case 5: ctx.r3 = fmt; ctx.r4 = list; KIV_IMP(_vscwprintf)(ctx, harness.space.GetVirtualMembase()); break;
    case 6: variadic(1); ctx.r3 = fmt; KIV_IMP(DbgPrint)(ctx, harness.space.GetVirtualMembase()); break;
    default: ctx.r3 = buffer; ctx.r4 = fmt; ctx.r5 = list; KIV_IMP(vsprintf)(ctx, harness.space.GetVirtualMembase()); break;
  }
  const auto result = static_cast<int64_t>(ctx.r3);
  if (which == 6 && result != 0) Fail("DbgPrint left r3 non-zero");
  const u8* out = harness.Host(kBuffer);
  if ((which == 0 || which == 7) && result >= 0 && result < static_cast<int64_t>(kBufferSize)) {
    if (out[result] != 0) Fail("a plain form did not end its text with a zero");
  }
  if (which == 1 || which == 2) {
    if (count > 0 && count < kBufferSize && out[count] != 0xEE) Fail("a counted form wrote past its count");
  }
  return 0;
}
