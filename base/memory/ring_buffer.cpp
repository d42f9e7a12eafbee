/*
 * Copies bytes into the ring in at most two pieces, split at the buffer's end.
 */
#include "base/memory/ring_buffer.h"

#include <algorithm>
#include <cstring>

namespace kiv::memory {

void RingBuffer::Write(const u8* bytes, size_t length) noexcept {
  if (capacity_ == 0) return;
  length = std::min(length, capacity_);
  // With capacity 8, offset 6 and length 5, 2 bytes go to 6 and 3 to 0, leaving offset 3.
  const size_t first = std::min(length, capacity_ - write_offset_);
  std::memcpy(base_ + write_offset_, bytes, first);
  std::memcpy(base_, bytes + first, length - first);
  write_offset_ = (write_offset_ + length) % capacity_;
}

}  // namespace kiv::memory
