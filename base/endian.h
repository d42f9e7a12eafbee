#pragma once
// Guest data is big-endian. Every field of a guest structure is an EndianValue (or a byte, or a
// guest pointer, or a nested guest structure), so no call site ever swaps bytes by hand.
//
// A guest structure declares itself one with `static constexpr bool kGuestLayout = true;` and
// checks its layout with KIV_ASSERT_OFFSET and a static_assert on its size:
//   struct X_LIST_ENTRY {
//     static constexpr bool kGuestLayout = true;
//     be_ptr<X_LIST_ENTRY> flink;
//     be_ptr<X_LIST_ENTRY> blink;
//   };
//   KIV_ASSERT_OFFSET(X_LIST_ENTRY, blink, 4);
//   static_assert(sizeof(X_LIST_ENTRY) == 8);
// The export frame hands out host pointers only to GuestLayout types, so a host-order `u32*` into
// guest memory does not compile.
#include <atomic>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "base/types.h"

// Checks that a field of a structure shared with the guest (or with translated code) sits at the
// offset the other side expects.
#define KIV_ASSERT_OFFSET(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "::" #field " is not at offset " #offset)

namespace kiv {

template <typename T, bool = std::is_enum_v<T>>
struct UnderlyingOf { using type = T; };
template <typename T>
struct UnderlyingOf<T, true> { using type = std::underlying_type_t<T>; };

// Reverses the byte order of an integer or an enum. Floating-point values are never swapped in a
// floating-point type (a swapped float in a float register can change a NaN's bits): swap the
// unsigned integer of the same width, as EndianValue does.
template <typename T>
  requires(std::is_integral_v<T> || std::is_enum_v<T>)
constexpr T ByteSwap(T value) noexcept {
  if constexpr (sizeof(T) == 1) {
    return value;
  } else {
    using U = std::make_unsigned_t<typename UnderlyingOf<T>::type>;
    U raw = static_cast<U>(value);
    if constexpr (sizeof(T) == 2) raw = __builtin_bswap16(raw);
    if constexpr (sizeof(T) == 4) raw = __builtin_bswap32(raw);
    if constexpr (sizeof(T) == 8) raw = __builtin_bswap64(raw);
    return static_cast<T>(raw);
  }
}

namespace endian_detail {

// The integer that holds a value's guest-order bytes: the type itself for integers and enums, the
// unsigned integer of the same width for floating-point types.
template <typename T>
struct StorageOf {
  static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "an endian value holds an integer, enum or float");
  using type = T;
};
template <>
struct StorageOf<float> { using type = u32; };
template <>
struct StorageOf<double> { using type = u64; };

template <typename T>
constexpr typename StorageOf<T>::type ToGuestOrder(T value) noexcept {
  if constexpr (std::is_floating_point_v<T>) {
    return ByteSwap(std::bit_cast<typename StorageOf<T>::type>(value));
  } else {
    return ByteSwap(value);
  }
}
template <typename T>
constexpr T FromGuestOrder(typename StorageOf<T>::type raw) noexcept {
  if constexpr (std::is_floating_point_v<T>) {
    return std::bit_cast<T>(ByteSwap(raw));
  } else {
    return ByteSwap(raw);
  }
}

}  // namespace endian_detail

// A value stored in guest (big-endian) byte order. Reads and writes convert; the storage is the
// guest's bytes exactly, so the type can overlay guest memory.
template <typename T>
class EndianValue {
 public:
  using value_type = T;
  using storage_type = typename endian_detail::StorageOf<T>::type;

  constexpr EndianValue() noexcept = default;
  constexpr EndianValue(T value) noexcept : raw_(endian_detail::ToGuestOrder(value)) {}  // NOLINT: implicit by design

  constexpr T get() const noexcept { return endian_detail::FromGuestOrder<T>(raw_); }
  constexpr operator T() const noexcept { return get(); }  // NOLINT
  constexpr EndianValue& operator=(T value) noexcept {
    raw_ = endian_detail::ToGuestOrder(value);
    return *this;
  }

  // The stored bytes, unconverted (for bulk copies and comparisons with a guest-order constant).
  constexpr storage_type raw() const noexcept { return raw_; }
  constexpr void set_raw(storage_type raw) noexcept { raw_ = raw; }

  EndianValue& operator+=(T v) noexcept { return *this = get() + v; }
  EndianValue& operator-=(T v) noexcept { return *this = get() - v; }
  EndianValue& operator|=(T v) noexcept { return *this = get() | v; }
  EndianValue& operator&=(T v) noexcept { return *this = get() & v; }

  // Atomic access to a 32- or 64-bit integer in guest memory that other guest threads (or translated
  // lwarx/stwcx. sequences) touch at the same time: dispatcher headers, spin locks, critical
  // sections, the interlocked exports. The value must sit at its natural alignment, as the guest's
  // own reservations require. Values are in host order; the swap happens on this side of the
  // atomic operation.
  static constexpr bool kAtomic = (sizeof(T) == 4 || sizeof(T) == 8) && !std::is_floating_point_v<T>;

  T atomic_load(std::memory_order order = std::memory_order_seq_cst) const noexcept
    requires kAtomic
  {
    return endian_detail::FromGuestOrder<T>(Ref().load(order));
  }
  void atomic_store(T value, std::memory_order order = std::memory_order_seq_cst) noexcept
    requires kAtomic
  {
    Ref().store(endian_detail::ToGuestOrder(value), order);
  }
  T atomic_exchange(T value, std::memory_order order = std::memory_order_seq_cst) noexcept
    requires kAtomic
  {
    return endian_detail::FromGuestOrder<T>(Ref().exchange(endian_detail::ToGuestOrder(value), order));
  }
  // Stores `desired` if the value equals `expected` and returns true; otherwise loads the current
  // value into `expected` and returns false. Never fails spuriously.
  bool atomic_compare_exchange(T& expected, T desired, std::memory_order order = std::memory_order_seq_cst) noexcept
    requires kAtomic
  {
    storage_type raw_expected = endian_detail::ToGuestOrder(expected);
    if (Ref().compare_exchange_strong(raw_expected, endian_detail::ToGuestOrder(desired), order)) return true;
    expected = endian_detail::FromGuestOrder<T>(raw_expected);
    return false;
  }

 private:
  std::atomic_ref<storage_type> Ref() const noexcept { return std::atomic_ref<storage_type>(const_cast<storage_type&>(raw_)); }

  storage_type raw_{};
};

template <typename T>
using be = EndianValue<T>;

static_assert(sizeof(be<u32>) == 4 && alignof(be<u32>) == 4);
static_assert(sizeof(be<double>) == 8 && alignof(be<double>) == 8);
static_assert(std::is_trivially_copyable_v<be<u64>> && std::is_standard_layout_v<be<u64>>);

template <typename T>
inline constexpr bool kIsEndianValue = false;
template <typename T>
inline constexpr bool kIsEndianValue<EndianValue<T>> = true;

// A type whose bytes mean the same on the guest and the host, so that host code may read and write
// it in place in guest memory: an endian value, a single byte, or a trivially copyable
// standard-layout structure that declares itself a guest structure (kGuestLayout, see above).
template <typename T>
concept GuestLayout =
    kIsEndianValue<std::remove_cv_t<T>> ||
    (sizeof(T) == 1 && (std::is_integral_v<T> || std::is_enum_v<T> || std::is_same_v<std::remove_cv_t<T>, std::byte>)) ||
    (std::is_class_v<T> && std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T> &&
     requires { requires std::remove_cv_t<T>::kGuestLayout; });

// Reads and writes of big-endian values at arbitrary (possibly unaligned) host addresses.
template <typename T>
inline T LoadBE(const void* p) noexcept {
  typename endian_detail::StorageOf<T>::type raw;
  std::memcpy(&raw, p, sizeof(raw));
  return endian_detail::FromGuestOrder<T>(raw);
}
template <typename T>
inline void StoreBE(void* p, T value) noexcept {
  const auto raw = endian_detail::ToGuestOrder(value);
  std::memcpy(p, &raw, sizeof(raw));
}

}  // namespace kiv
