// The run-time library's block exports: comparison by equal positions, word comparison and word
// fill. A range that fails its check, or whose pages go away under the loop, gives 0 (the compares)
// or stops the fill where the page went.
#include <bit>

#include "base/endian.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xboxkrnl/rtl_memory_loops.h"
#include "kernel/xecrypt/guest_span.h"

namespace kiv::kernel::xboxkrnl {
namespace {

using xecrypt::GuestInput;
using xecrypt::GuestOutput;

// The pattern as a host load of the guest's big-endian word reads it.
u32 MemoryOrder(u32 pattern) noexcept { return std::bit_cast<u32>(be<u32>(pattern)); }

// Every position is compared: the number of equal bytes, not the length of the equal prefix.
u32 RtlCompareMemory(u32 block1, u32 block2, u32 length) noexcept {
  if (length == 0) return 0;
  const auto a = GuestInput(block1, length);
  const auto b = GuestInput(block2, length);
  if (!a || !b) return 0;
  size_t equal = 0;
  if (CountEqualBytes(a->data(), b->data(), length, &equal) != 0) return 0;
  return static_cast<u32>(equal);
}

// A count of words; 0 for an unaligned block or length.
u32 RtlCompareMemoryUlong(u32 block, u32 length, u32 pattern) noexcept {
  if (length == 0 || (length | block) % 4 != 0) return 0;
  const auto bytes = GuestInput(block, length);
  if (!bytes) return 0;
  size_t equal = 0;
  if (CountEqualWords(bytes->data(), length / 4, MemoryOrder(pattern), &equal) != 0) return 0;
  return static_cast<u32>(equal);
}

// length / 4 big-endian words from any address; the last length mod 4 bytes are left alone.
void RtlFillMemoryUlong(u32 block, u32 length, u32 pattern) noexcept {
  const u32 words = length / 4;
  if (words == 0) return;
  const auto bytes = GuestOutput(block, u64{words} * 4);
  if (!bytes) return;
  FillWords(bytes->data(), words, MemoryOrder(pattern));
}

}  // namespace
}  // namespace kiv::kernel::xboxkrnl

KIV_WRAPPED_EXPORT(RtlCompareMemory, kiv::kernel::xboxkrnl::RtlCompareMemory)
KIV_WRAPPED_EXPORT(RtlCompareMemoryUlong, kiv::kernel::xboxkrnl::RtlCompareMemoryUlong)
KIV_WRAPPED_EXPORT(RtlFillMemoryUlong, kiv::kernel::xboxkrnl::RtlFillMemoryUlong)
