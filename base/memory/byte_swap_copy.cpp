/*
 * Copies arrays of 16-, 32- or 64-bit units with each unit's bytes reversed; the exported
 * functions only pick the unit width and one of two loops, typed access or memcpy.
 */
#include "base/memory/byte_swap_copy.h"

#include <cstring>

#include "base/endian.h"
#include "base/types.h"

namespace kiv::memory {
namespace {

// Plain loops over whole units: the compiler turns them into vector shuffles.
template <typename T>
void SwapAligned(void* dest, const void* src, size_t count) noexcept {
  auto* d = static_cast<T*>(dest);
  const auto* s = static_cast<const T*>(src);
  for (size_t i = 0; i < count; ++i) d[i] = ByteSwap(s[i]);
}

// Goes through a local because dereferencing a misaligned T* is undefined behaviour; memcpy takes
// any address. Each unit is read whole before it is stored, so dest may equal src, while a partial
// overlap could overwrite units not yet read.
template <typename T>
void SwapUnaligned(void* dest, const void* src, size_t count) noexcept {
  auto* d = static_cast<u8*>(dest);
  const auto* s = static_cast<const u8*>(src);
  for (size_t i = 0; i < count; ++i) {
    T v;
    std::memcpy(&v, s + i * sizeof(T), sizeof(T));
    v = ByteSwap(v);
    std::memcpy(d + i * sizeof(T), &v, sizeof(T));
  }
}

}  // namespace

void copy_and_swap_16_aligned(void* d, const void* s, size_t n) noexcept { SwapAligned<u16>(d, s, n); }
void copy_and_swap_32_aligned(void* d, const void* s, size_t n) noexcept { SwapAligned<u32>(d, s, n); }
void copy_and_swap_64_aligned(void* d, const void* s, size_t n) noexcept { SwapAligned<u64>(d, s, n); }
void copy_and_swap_16_unaligned(void* d, const void* s, size_t n) noexcept { SwapUnaligned<u16>(d, s, n); }
void copy_and_swap_32_unaligned(void* d, const void* s, size_t n) noexcept { SwapUnaligned<u32>(d, s, n); }
void copy_and_swap_64_unaligned(void* d, const void* s, size_t n) noexcept { SwapUnaligned<u64>(d, s, n); }

}  // namespace kiv::memory
