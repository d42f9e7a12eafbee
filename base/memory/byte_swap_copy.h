#pragma once
// Copies that reverse the byte order of every unit on the way, for moving arrays between guest
// (big-endian) and host order. Counts are in units, not bytes. The aligned forms require both
// pointers aligned to the unit size; the unaligned forms take any address. The ranges must not
// overlap unless they are identical (an in-place swap).
#include <cstddef>

namespace kiv::memory {

void copy_and_swap_16_aligned(void* dest, const void* src, size_t count) noexcept;
void copy_and_swap_32_aligned(void* dest, const void* src, size_t count) noexcept;
void copy_and_swap_64_aligned(void* dest, const void* src, size_t count) noexcept;
void copy_and_swap_16_unaligned(void* dest, const void* src, size_t count) noexcept;
void copy_and_swap_32_unaligned(void* dest, const void* src, size_t count) noexcept;
void copy_and_swap_64_unaligned(void* dest, const void* src, size_t count) noexcept;

}  // namespace kiv::memory
