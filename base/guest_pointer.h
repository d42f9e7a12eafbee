#pragma once
// A pointer field inside a guest structure: the guest's 32-bit big-endian address of a T, 0 for
// null. It holds no host pointer and has no host view of its own; only the address space turns it
// into one (memory::GuestMembase::Resolve, GuestAddressSpace::GetMembase), so a structure never
// carries a host address into guest memory. T may be incomplete where the field is declared (list
// links name their own structure) and `void` for an untyped address.
#include <compare>

#include "base/endian.h"
#include "base/types.h"

namespace kiv {

template <typename T>
class be_ptr {
 public:
  static constexpr bool kGuestLayout = true;
  using element_type = T;

  constexpr be_ptr() noexcept = default;
  constexpr explicit be_ptr(u32 address) noexcept : address_(address) {}

  constexpr u32 address() const noexcept { return address_.get(); }
  constexpr bool is_null() const noexcept { return address_.raw() == 0; }
  constexpr explicit operator bool() const noexcept { return !is_null(); }
  constexpr be_ptr& operator=(std::nullptr_t) noexcept {
    address_ = 0u;
    return *this;
  }
  constexpr void set_address(u32 address) noexcept { address_ = address; }

  // The same address as a pointer to another guest type (a list link to its containing record).
  template <typename U>
  constexpr be_ptr<U> cast() const noexcept {
    return be_ptr<U>(address());
  }

  // The address itself as an endian value, for the atomic operations (a lock-free list head).
  constexpr be<u32>& word() noexcept { return address_; }
  constexpr const be<u32>& word() const noexcept { return address_; }

  friend constexpr bool operator==(be_ptr a, be_ptr b) noexcept { return a.address_.raw() == b.address_.raw(); }

 private:
  be<u32> address_;
};

static_assert(sizeof(be_ptr<void>) == 4 && alignof(be_ptr<void>) == 4);
static_assert(GuestLayout<be_ptr<void>> && GuestLayout<be_ptr<be_ptr<void>>>);

}  // namespace kiv
