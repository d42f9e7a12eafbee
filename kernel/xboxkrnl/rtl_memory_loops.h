#pragma once
// The recoverable loops of the run-time library's memory exports (rtl_memory_x86_64.S): each
// returns 0 when done, else the host address of a guest access that faulted because its page was
// taken away after the range check; the result pointer is written only when done.
#include <cstddef>
#include <cstdint>

#include "base/types.h"
#include "kernel/memory/guest_copy.h"

extern "C" {
uintptr_t kiv_guest_count_equal_bytes(const kiv::u8* a, const kiv::u8* b, size_t count, size_t* equal) noexcept;
// pattern in memory order: the guest's big-endian word as it lies in guest memory.
uintptr_t kiv_guest_count_equal_words(const kiv::u8* block, size_t words, kiv::u32 pattern, size_t* equal) noexcept;
uintptr_t kiv_guest_fill_words(kiv::u8* block, size_t words, kiv::u32 pattern) noexcept;
}

namespace kiv::kernel::xboxkrnl {

// The loops as the sanitizers see them (the assembly is not instrumented).
inline uintptr_t CountEqualBytes(const u8* a, const u8* b, size_t count, size_t* equal) noexcept {
  AnnotateGuestRead(a, count);
  AnnotateGuestRead(b, count);
  return kiv_guest_count_equal_bytes(a, b, count, equal);
}
inline uintptr_t CountEqualWords(const u8* block, size_t words, u32 pattern, size_t* equal) noexcept {
  AnnotateGuestRead(block, words * 4);
  return kiv_guest_count_equal_words(block, words, pattern, equal);
}
inline uintptr_t FillWords(u8* block, size_t words, u32 pattern) noexcept {
  AnnotateGuestWrite(block, words * 4);
  return kiv_guest_fill_words(block, words, pattern);
}

}  // namespace kiv::kernel::xboxkrnl
