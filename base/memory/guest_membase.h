#pragma once
// The host address of guest address 0. Guest address A lives at membase + A.
#include "base/types.h"

namespace kiv::memory {

class GuestMembase {
 public:
  constexpr GuestMembase() noexcept = default;
  constexpr explicit GuestMembase(u8* base) noexcept : base_(base) {}

  constexpr u8* get() const noexcept { return base_; }
  constexpr explicit operator bool() const noexcept { return base_ != nullptr; }
  constexpr u8* Translate(u32 guest_address) const noexcept { return base_ + guest_address; }

 private:
  u8* base_ = nullptr;
};

}  // namespace kiv::memory
