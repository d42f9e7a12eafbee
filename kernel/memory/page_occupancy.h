#pragma once
// One bit per heap page, set while the page is in use (reserved or committed). The free-run search
// works on it a word at a time, so a heap full of small blocks (the system range) is skipped 64
// pages per step instead of record by record.
#include <bit>
#include <limits>

#include "base/types.h"
#include "kernel/memory/zeroed_array.h"

namespace kiv::kernel {

class PageOccupancy {
 public:
  static constexpr u32 kNone = std::numeric_limits<u32>::max();

  void Resize(u32 pages) { words_.Resize((pages + 63) / 64); }

  bool Test(u32 i) const noexcept { return (words_[i / 64] >> (i % 64)) & 1; }
  void Set(u32 i) noexcept { words_[i / 64] |= u64{1} << (i % 64); }
  void Clear(u32 i) noexcept { words_[i / 64] &= ~(u64{1} << (i % 64)); }

  // Lowest / highest page in [from, to) whose bit is `value`; kNone when there is none.
  u32 FindFirst(bool value, u32 from, u32 to) const noexcept {
    if (from >= to) return kNone;
    const u64 flip = value ? 0 : ~u64{0};
    u32 w = from / 64;
    u64 bits = (words_[w] ^ flip) & (~u64{0} << (from % 64));
    const u32 last_word = (to - 1) / 64;
    while (true) {
      if (bits) {
        const u32 i = w * 64 + static_cast<u32>(std::countr_zero(bits));
        return i < to ? i : kNone;
      }
      if (++w > last_word) return kNone;
      bits = words_[w] ^ flip;
    }
  }
  u32 FindLast(bool value, u32 from, u32 to) const noexcept {
    if (from >= to) return kNone;
    const u64 flip = value ? 0 : ~u64{0};
    u32 w = (to - 1) / 64;
    const u32 top_bit = (to - 1) % 64;
    u64 bits = (words_[w] ^ flip) & (top_bit == 63 ? ~u64{0} : ((u64{1} << (top_bit + 1)) - 1));
    const u32 first_word = from / 64;
    while (true) {
      if (bits) {
        const u32 i = w * 64 + 63 - static_cast<u32>(std::countl_zero(bits));
        return i >= from ? i : kNone;
      }
      if (w-- == first_word) return kNone;
      bits = words_[w] ^ flip;
    }
  }

 private:
  ZeroedArray<u64> words_;
};

}  // namespace kiv::kernel
