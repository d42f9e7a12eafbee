#pragma once
// The key of a module object's thunk caches: each calling module (by its code base) gets its own
// thunk for an export ordinal.
#include <cstddef>

#include "base/types.h"

namespace kiv::kernel {

struct ThunkKey {
  u32 code_base = 0;  // the calling module's code base, 0 when the caller is in no module
  u16 ordinal = 0;

  friend constexpr bool operator==(const ThunkKey&, const ThunkKey&) = default;
};

// 64-bit FNV-1a over the eight little-endian bytes of (code base << 16 | ordinal).
constexpr u64 HashThunkKey(const ThunkKey& key) noexcept {
  const u64 value = u64{key.code_base} << 16 | key.ordinal;
  u64 hash = 0xCBF29CE484222325ull;
  for (int i = 0; i < 8; ++i) {
    hash ^= (value >> (8 * i)) & 0xFF;
    hash *= 0x100000001B3ull;
  }
  return hash;
}

struct ThunkKeyHash {
  size_t operator()(const ThunkKey& key) const noexcept { return static_cast<size_t>(HashThunkKey(key)); }
};

}  // namespace kiv::kernel
