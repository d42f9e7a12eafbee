#pragma once
// A byte ring over a caller's buffer: writes copy at the write offset, wrapping to the start at
// the capacity. A write does not look at the read offset: the caller checks the room first.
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

  // Copies `length` bytes (at most the capacity) in and advances the write offset. Out of line:
  // inlined where the caller's lengths have a small bound, the copies become string moves, which
  // are slower than the library's copy for the block runs the ring takes.
  void Write(const u8* bytes, size_t length) noexcept;

 private:
  u8* base_;
  size_t capacity_;
  size_t read_offset_ = 0;
  size_t write_offset_ = 0;
};

}  // namespace kiv::memory
