#pragma once
// Big numbers of the XeCrypt exports. A BnQw array is `count` 64-bit elements, element 0 the least
// significant, each element stored big-endian: digit i of the number in base 2^64 is element i.
#include <span>

#include "base/types.h"

namespace kiv::kernel::xecrypt {

// The largest element count of a modulus the RSA and multiply exports take (4096 bits).
inline constexpr u32 kMaxBnQwCount = 64;

// x with a·x ≡ 1 (mod 2^64) for odd a (Newton's iteration from a 5-bit seed); the same formula for
// even a, where no inverse exists.
u64 MontgomeryInverse64(u64 a) noexcept;

// The word-serial Montgomery product over the k = n.size() digits of N, host order, least significant
// first: A·B·2^(−64k) mod N when A, B < N and inverse = N[0]⁻¹ mod 2^64; for other operands whatever
// one final conditional subtraction leaves. Reads the first k digits of a and b; out has k digits and
// may alias a or b. k is at most kMaxBnQwCount.
void MontgomeryMultiply(std::span<const u64> a, std::span<const u64> b, std::span<const u64> n, u64 inverse,
                        std::span<u64> out) noexcept;

// Unsigned comparison of two BnQw arrays in guest memory, from the most significant element: 1, 0
// or −1.
s64 CompareBnQw(const u8* a, const u8* b, u32 count) noexcept;

// Host digits from a BnQw array and back.
void LoadBnQw(std::span<u64> digits, const u8* elements) noexcept;
void StoreBnQw(u8* elements, std::span<const u64> digits) noexcept;

}  // namespace kiv::kernel::xecrypt
