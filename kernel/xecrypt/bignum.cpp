#include "kernel/xecrypt/bignum.h"

#include <algorithm>

#include "base/endian.h"

namespace kiv::kernel::xecrypt {

using u128 = unsigned __int128;

u64 MontgomeryInverse64(u64 a) noexcept {
  u64 b = (3 * a) ^ 2;
  u64 e = 1 - a * b;
  b *= 1 + e;
  e *= e;
  b *= 1 + e;
  e *= e;
  b *= 1 + e;
  e *= e;
  b *= 1 + e;
  return b;
}

void MontgomeryMultiply(std::span<const u64> a, std::span<const u64> b, std::span<const u64> n, u64 inverse,
                        std::span<u64> out) noexcept {
  const size_t k = n.size();
  u64 t[kMaxBnQwCount + 2] = {};
  // Adds x·y (y over the k digits) into t, carrying through t[k] into t[k + 1].
  auto add_product = [&](u64 x, std::span<const u64> y) {
    u64 carry = 0;
    for (size_t j = 0; j < k; ++j) {
      u128 p = static_cast<u128>(x) * y[j] + t[j] + carry;
      t[j] = static_cast<u64>(p);
      carry = static_cast<u64>(p >> 64);
    }
    u128 top = static_cast<u128>(t[k]) + carry;
    t[k] = static_cast<u64>(top);
    t[k + 1] += static_cast<u64>(top >> 64);
  };
  for (size_t i = 0; i < k; ++i) {
    add_product(b[i], a);
    const u64 m = 0 - inverse * t[0];
    add_product(m, n);
    std::copy(t + 1, t + k + 2, t);
    t[k + 1] = 0;
  }
  bool subtract = t[k] != 0;
  if (!subtract) {
    subtract = true;  // equal counts as not below
    for (size_t j = k; j-- > 0;) {
      if (t[j] != n[j]) {
        subtract = t[j] > n[j];
        break;
      }
    }
  }
  if (subtract) {
    u64 borrow = 0;
    for (size_t j = 0; j < k; ++j) {
      u128 d = static_cast<u128>(t[j]) - n[j] - borrow;
      t[j] = static_cast<u64>(d);
      borrow = static_cast<u64>(d >> 64) & 1;
    }
  }
  std::copy(t, t + k, out.begin());
}

s64 CompareBnQw(const u8* a, const u8* b, u32 count) noexcept {
  for (size_t i = count; i-- > 0;) {
    u64 x = LoadBE<u64>(a + 8 * i);
    u64 y = LoadBE<u64>(b + 8 * i);
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

void LoadBnQw(std::span<u64> digits, const u8* elements) noexcept {
  for (size_t i = 0; i < digits.size(); ++i) digits[i] = LoadBE<u64>(elements + 8 * i);
}

void StoreBnQw(u8* elements, std::span<const u64> digits) noexcept {
  for (size_t i = 0; i < digits.size(); ++i) StoreBE<u64>(elements + 8 * i, digits[i]);
}

}  // namespace kiv::kernel::xecrypt
