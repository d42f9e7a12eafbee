/*
 * Moves a 64-byte context record between guest memory and host order; load and store are the same
 * 16-word swap with the arguments exchanged.
 */
#include "apu/xma_context_record.h"

#include <cstdint>

#include "base/memory/byte_swap_copy.h"

namespace kiv::apu {
namespace {

void CopySwapped(void* dest, const void* src) noexcept {
  constexpr uintptr_t kWordAlignment = alignof(u32) - 1;
  // A low bit set in either address is enough to choose the unaligned copy.
  if (((reinterpret_cast<uintptr_t>(dest) | reinterpret_cast<uintptr_t>(src)) & kWordAlignment) == 0) {
    memory::copy_and_swap_32_aligned(dest, src, 16);
  } else {
    memory::copy_and_swap_32_unaligned(dest, src, 16);
  }
}

}  // namespace

XMAContextRecord XMAContextRecord::Load(const void* guest) noexcept {
  XMAContextRecord record;
  CopySwapped(record.words, guest);
  return record;
}

void XMAContextRecord::Store(void* guest) const noexcept { CopySwapped(guest, words); }

}  // namespace kiv::apu
