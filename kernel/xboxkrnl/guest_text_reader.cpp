/*
 * Supplies Next() with one block at a time; Length() drains the text through that same path,
 * leaving the reader at its end.
 */
#include "kernel/xboxkrnl/guest_text_reader.h"

#include <algorithm>

#include "kernel/memory/guest_copy.h"
#include "kernel/xecrypt/guest_span.h"

namespace kiv::kernel::xboxkrnl {

u32 GuestTextReader::Length() noexcept {
  // Units already handed out count too, so the result covers the whole text.
  u32 n = read_ + position_;
  while (Next() != 0) ++n;
  return n;
}

bool GuestTextReader::Refill() noexcept {
  read_ += filled_;
  position_ = filled_ = 0;
  if (ended_ || read_ >= limit_) return false;
  // A block never crosses a 4 KiB boundary, so that a page that cannot be read ends the text at it.
  const u32 to_boundary = (0x1000 - (address_ & 0xFFF)) / unit_size_;
  // With 16-bit units, an address ending in 0xFF0 leaves 8; one ending in 0xFFF divides to 0,
  // raised to 1 so reading advances.
  const u32 units = std::min({kBlockBytes / unit_size_, to_boundary == 0 ? 1 : to_boundary, limit_ - read_});
  const auto span = xecrypt::GuestInput(address_, u64{units} * unit_size_);
  size_t found = 0;
  // Starts nonzero so a refused range ends the text like a faulted copy.
  uintptr_t fault = 1;
  if (span) {
    AnnotateGuestRead(span->data(), span->size());
    fault = unit_size_ == 1 ? kiv_guest_copy_string(bytes_, span->data(), units, &found)
                            : kiv_guest_copy_string16(units_, span->data(), units, &found);
  }
  if (fault != 0) {
    ended_ = faulted_ = true;
    return false;
  }
  if (found < units) ended_ = true;
  address_ += units * unit_size_;
  filled_ = static_cast<u32>(found);
  return filled_ != 0;
}

}  // namespace kiv::kernel::xboxkrnl
