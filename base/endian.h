#pragma once
// Guest data is big-endian. Every field of a guest structure is an EndianValue, so no call site
// ever swaps bytes by hand.
#include <bit>
#include <concepts>
#include <cstring>
#include <type_traits>

#include "base/types.h"

namespace kiv {

template <typename T, bool = std::is_enum_v<T>>
struct UnderlyingOf { using type = T; };
template <typename T>
struct UnderlyingOf<T, true> { using type = std::underlying_type_t<T>; };

template <typename T>
constexpr T ByteSwap(T value) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  if constexpr (sizeof(T) == 1) {
    return value;
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    using U = std::make_unsigned_t<typename UnderlyingOf<T>::type>;
    U raw = static_cast<U>(value);
    if constexpr (sizeof(T) == 2) raw = __builtin_bswap16(raw);
    if constexpr (sizeof(T) == 4) raw = __builtin_bswap32(raw);
    if constexpr (sizeof(T) == 8) raw = __builtin_bswap64(raw);
    return static_cast<T>(raw);
  } else if constexpr (sizeof(T) == 4) {
    return std::bit_cast<T>(__builtin_bswap32(std::bit_cast<u32>(value)));
  } else {
    static_assert(sizeof(T) == 8);
    return std::bit_cast<T>(__builtin_bswap64(std::bit_cast<u64>(value)));
  }
}

// A value stored in guest (big-endian) byte order. Reads and writes convert; the storage is the
// guest's bytes exactly, so the type can overlay guest memory.
template <typename T>
class EndianValue {
 public:
  using value_type = T;

  constexpr EndianValue() noexcept = default;
  constexpr EndianValue(T value) noexcept : raw_(ByteSwap(value)) {}  // NOLINT: implicit by design

  constexpr T get() const noexcept { return ByteSwap(raw_); }
  constexpr operator T() const noexcept { return get(); }  // NOLINT
  constexpr EndianValue& operator=(T value) noexcept {
    raw_ = ByteSwap(value);
    return *this;
  }

  // The stored bytes, unconverted (for atomics and bulk copies).
  constexpr T raw() const noexcept { return raw_; }
  constexpr void set_raw(T raw) noexcept { raw_ = raw; }

  EndianValue& operator+=(T v) noexcept { return *this = get() + v; }
  EndianValue& operator-=(T v) noexcept { return *this = get() - v; }
  EndianValue& operator|=(T v) noexcept { return *this = get() | v; }
  EndianValue& operator&=(T v) noexcept { return *this = get() & v; }

 private:
  T raw_{};
};

template <typename T>
using be = EndianValue<T>;

static_assert(sizeof(be<u32>) == 4 && alignof(be<u32>) == 4);
static_assert(std::is_trivially_copyable_v<be<u64>>);

// Reads and writes of big-endian values at arbitrary (possibly unaligned) host addresses.
template <typename T>
inline T LoadBE(const void* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return ByteSwap(v);
}
template <typename T>
inline void StoreBE(void* p, T value) noexcept {
  value = ByteSwap(value);
  std::memcpy(p, &value, sizeof(T));
}

}  // namespace kiv
