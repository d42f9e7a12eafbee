#pragma once
// One guest byte that host code reads again and again through the range check, with the check's
// fixed part done once: the heap and the page record that hold the address are found when it is
// bound, and each read tests only that page's current protect, as CheckGuestRange(address, 1,
// kRead) would. The page records of a heap stay where they are for the address space's life.
#include "base/types.h"
#include "kernel/memory/heap_types.h"
#include "kernel/memory/page_record.h"

namespace kiv::kernel {

class GuestAddressSpace;

class CheckedGuestByte {
 public:
  CheckedGuestByte() noexcept = default;
  // An address in no heap (or past its heap's end) can never be read.
  CheckedGuestByte(const GuestAddressSpace& space, u32 address) noexcept;

  // The byte, when its page may be read now; false otherwise (and always for an unbound one).
  [[gnu::always_inline]] bool Read(u8& out) const noexcept {
    if (!page_ || (page_->CurrentProtect() & kProtectRead) == 0) [[unlikely]] return false;
    out = *host_;
    return true;
  }

 private:
  const PageRecord* page_ = nullptr;
  const u8* host_ = nullptr;
};

}  // namespace kiv::kernel
