#pragma once
// A byte ring over a caller's buffer: writes copy at the write offset, wrapping to the start at
// the capacity. A write does not look at the read offset: the caller checks the room first.
#include <algorithm>
#include <cstring>

#include "base/types.h"

namespace kiv::memory {

class RingBuffer {
 public:
  RingBuffer(u8* base, size_t capacity) noexcept : base_(base), capacity_(capacity) {}

  size_t capacity() const noexcept { return capacity_; }
  size_t read_offset() const noexcept { return read_offset_; }
  size_t write_offset() const noexcept { return write_offset_; }
  void set_read_offset(size_t offset) noexcept { read_offset_ = capacity_ ? offset % capacity_ : 0; }
  void set_write_offset(size_t offset) noexcept { write_offset_ = capacity_ ? offset % capacity_ : 0; }

  // Copies `length` bytes (at most the capacity) in and advances the write offset.
  void Write(const u8* bytes, size_t length) noexcept {
    if (capacity_ == 0) return;
    length = std::min(length, capacity_);
    const size_t first = std::min(length, capacity_ - write_offset_);
    std::memcpy(base_ + write_offset_, bytes, first);
    std::memcpy(base_, bytes + first, length - first);
    write_offset_ = (write_offset_ + length) % capacity_;
  }

 private:
  u8* base_;
  size_t capacity_;
  size_t read_offset_ = 0;
  size_t write_offset_ = 0;
};

}  // namespace kiv::memory
