#pragma once
// Zero-terminated guest text read a bounded block at a time, each block range-checked and copied by
// the recoverable string copy: the text ends at its zero, at the limit, or where guest memory stops
// being readable (Faulted() then tells which).
#include <cstddef>

#include "base/types.h"

namespace kiv::kernel::xboxkrnl {

class GuestTextReader {
 public:
  // 8-bit units (unit_size 1) or big-endian 16-bit units (2), at most `limit` of them.
  GuestTextReader(u32 address, u32 limit, u32 unit_size = 1) noexcept
      : address_(address), limit_(limit), unit_size_(unit_size) {
    if (address == 0) ended_ = true;
  }

  // The next unit, or 0 once the text has ended.
  u32 Next() noexcept {
    if (position_ == filled_ && !Refill()) return 0;
    const u32 unit = unit_size_ == 1 ? u32{static_cast<u8>(bytes_[position_])} : u32{units_[position_]};
    ++position_;
    return unit;
  }
  // The units before the end (it reads the rest of the text).
  u32 Length() noexcept;
  // The text ended at memory that could not be read, not at a zero or the limit.
  bool Faulted() const noexcept { return faulted_; }

 private:
  static constexpr u32 kBlockBytes = 256;
  bool Refill() noexcept;

  u32 address_;
  u32 limit_;
  u32 unit_size_;
  u32 read_ = 0;  // units handed out before this block
  u32 position_ = 0;
  u32 filled_ = 0;
  bool ended_ = false;
  bool faulted_ = false;
  union {
    char bytes_[kBlockBytes];
    char16_t units_[kBlockBytes / 2];
  };
};

}  // namespace kiv::kernel::xboxkrnl
