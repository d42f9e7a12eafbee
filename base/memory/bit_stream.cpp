#include "base/memory/bit_stream.h"

#include <algorithm>
#include <cstring>

namespace kiv::memory {

u64 BitStream::PeekNearEnd(size_t count) const noexcept {
  if (count == 0) return 0;
  const size_t size_bytes = (size_bits_ + 7) / 8;
  const size_t first = offset_ / 8;
  const size_t shift = offset_ % 8;
  // 8 bytes starting at the offset's byte, big-endian, zeros past the buffer.
  u64 window = 0;
  if (first + 8 <= size_bytes) {
    std::memcpy(&window, buffer_ + first, 8);
    window = __builtin_bswap64(window);
  } else {
    for (size_t i = 0; i < 8; ++i) {
      const size_t index = first + i;
      window = (window << 8) | (index < size_bytes ? buffer_[index] : 0u);
    }
  }
  u64 value = (window << shift) >> (64 - count);
  // Bits past the size read as 0 even inside the last partial byte.
  if (offset_ + count > size_bits_) {
    const size_t past = offset_ + count - size_bits_;
    value = past >= count ? 0 : (value >> past) << past;
  }
  return value;
}

size_t BitStream::Copy(u8* destination, size_t count) noexcept {
  const size_t position = offset_ % 8;
  const size_t size_bytes = (size_bits_ + 7) / 8;
  const size_t first = offset_ / 8;
  count = std::min(count, GetBitsRemaining());
  if (count == 0) return position;
  // Bits keep their position within the byte, so the run is a byte copy with masked ends.
  const size_t bytes = (position + count + 7) / 8;
  const u8 head_mask = static_cast<u8>(0xFFu >> position);
  const size_t tail_bits = (position + count) % 8;
  const u8 tail_mask = tail_bits == 0 ? u8{0xFF} : static_cast<u8>(0xFFu << (8 - tail_bits));
  const u8 first_keep = destination[0];
  const u8 last_keep = destination[bytes - 1];
  std::memcpy(destination, buffer_ + first, std::min(bytes, size_bytes - first));
  destination[0] = static_cast<u8>((first_keep & ~head_mask) | (destination[0] & head_mask));
  const u8 mask = bytes == 1 ? static_cast<u8>(head_mask & tail_mask) : tail_mask;
  if (bytes == 1) {
    destination[0] = static_cast<u8>((first_keep & ~mask) | (destination[0] & mask));
  } else {
    destination[bytes - 1] = static_cast<u8>((last_keep & ~mask) | (destination[bytes - 1] & mask));
  }
  offset_ += count;
  return position;
}

}  // namespace kiv::memory
