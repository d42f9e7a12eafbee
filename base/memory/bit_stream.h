#pragma once
// A big-endian bit reader over a byte buffer, most significant bit of each byte first, as XMA
// packets and frames are laid out. Reads never touch a byte past the buffer's size in bits; bits
// asked for past the end read as 0.
#include <cstddef>
#include <cstring>

#include "base/types.h"

namespace kiv::memory {

class BitStream {
 public:
  BitStream(const u8* buffer, size_t size_in_bits) noexcept : buffer_(buffer), size_bits_(size_in_bits) {}

  void SetOffset(size_t offset) noexcept { offset_ = offset; }
  size_t GetOffset() const noexcept { return offset_; }
  size_t GetBitsRemaining() const noexcept { return offset_ < size_bits_ ? size_bits_ - offset_ : 0; }

  // The next `count` bits (at most 57) as a number, without consuming them.
  u64 Peek(size_t count) const noexcept {
    // Inline while a whole 8-byte window lies inside the buffer; frame scans peek at every frame.
    const size_t first = offset_ / 8;
    if (count == 0 || offset_ + count > size_bits_ || first + 8 > size_bits_ / 8) return PeekNearEnd(count);
    u64 window;
    std::memcpy(&window, buffer_ + first, 8);
    return (__builtin_bswap64(window) << (offset_ % 8)) >> (64 - count);
  }
  u64 Read(size_t count) noexcept {
    const u64 value = Peek(count);
    offset_ += count;
    return value;
  }
  void Advance(size_t count) noexcept { offset_ += count; }

  // Copies the next `count` bits to `destination`, each at the bit position it has in the source
  // (the first lands at the position of the current offset within its byte, which is returned),
  // and consumes them. Bits of the destination's first and last bytes outside the copied run keep
  // their values. The destination must hold ceil((position + count) / 8) bytes.
  size_t Copy(u8* destination, size_t count) noexcept;

 private:
  u64 PeekNearEnd(size_t count) const noexcept;

  const u8* buffer_;
  size_t size_bits_;
  size_t offset_ = 0;
};

}  // namespace kiv::memory
