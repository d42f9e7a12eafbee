#pragma once
// The host address of guest address 0. Guest address A lives at membase + A.
#include <type_traits>

#include "base/endian.h"
#include "base/guest_pointer.h"
#include "base/types.h"

namespace kiv::memory {

class GuestMembase {
 public:
  constexpr GuestMembase() noexcept = default;
  constexpr explicit GuestMembase(u8* base) noexcept : base_(base) {}

  constexpr u8* get() const noexcept { return base_; }
  constexpr explicit operator bool() const noexcept { return base_ != nullptr; }
  constexpr u8* Translate(u32 guest_address) const noexcept { return base_ + guest_address; }

  // The host view of a guest pointer field, null for guest address 0. Not range-checked: membase +
  // any u32 stays inside the reservation of the address space.
  template <typename T>
    requires(std::is_void_v<T> || GuestLayout<T>)
  T* Resolve(be_ptr<T> pointer) const noexcept {
    return pointer ? reinterpret_cast<T*>(base_ + pointer.address()) : nullptr;
  }

 private:
  u8* base_ = nullptr;
};

}  // namespace kiv::memory
