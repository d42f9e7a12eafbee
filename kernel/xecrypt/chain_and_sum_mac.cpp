/*
 * Runs word pairs through two keyed linear steps modulo 2^31 - 1, chaining n into the next pair
 * while s sums both steps' values.
 */
#include "kernel/xecrypt/chain_and_sum_mac.h"

#include "base/endian.h"

namespace kiv::kernel::xecrypt {
namespace {

constexpr u64 kModulus = 0x7FFFFFFF;
constexpr u64 kMultiplier = 0x0E79A9C1;

}  // namespace

void ChainAndSumMacCompute(const u32 (&p)[2], const u32 (&q)[2], const u8* words, size_t count,
                           u32 (&result)[2]) noexcept {
  // Every product stays below 2^64: operands are below 2^31 or 2^33.
  const u64 p0 = p[0] % kModulus, p1 = p[1] % kModulus;
  const u64 q0 = q[0] % kModulus, q1 = q[1] % kModulus;
  u64 n = 0, s = 0;
  // A count of 0 or 1 skips the loop, leaving q1 and p1 as the result.
  for (size_t k = 0; k + 1 < count; k += 2) {
    const u64 x0 = LoadBE<u32>(words + 4 * k);
    const u64 x1 = LoadBE<u32>(words + 4 * k + 4);
    const u64 e = (q1 + q0 * ((n + x0 * kMultiplier) % kModulus)) % kModulus;
    n = ((p0 * (e + x1)) % kModulus) + p1;
    // Both terms are below the modulus, so one subtraction reduces n fully.
    if (n >= kModulus) n -= kModulus;
    s += e + n;
  }
  u64 out0 = q1 + n;
  if (out0 >= kModulus) out0 -= kModulus;
  result[0] = static_cast<u32>(out0);
  result[1] = static_cast<u32>((p1 + s) % kModulus);
}

}  // namespace kiv::kernel::xecrypt
