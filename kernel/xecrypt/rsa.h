#pragma once
// RSA over the guest key record XeCryptRsaKey, on libcrypto's big numbers. Input and output are
// BnQw arrays of the key's n elements; on refusal (result 0) nothing is written. Every input is read
// before the output is written, so the output may overlap the input or the key.
#include <span>

#include "base/endian.h"
#include "base/types.h"

namespace kiv::kernel::xecrypt {

// The fixed head of XeCryptRsaKey. The modulus N (n elements) follows at 16; the private form goes
// on with P, Q, DP, DQ and CR, n/2 elements each.
struct XeCryptRsaKeyHead {
  static constexpr bool kGuestLayout = true;
  be<u32> count;     // n, the element count of the modulus: 2 to 64
  be<u32> exponent;  // e
  u8 reserved[8];
};
static_assert(sizeof(XeCryptRsaKeyHead) == 16);
KIV_ASSERT_OFFSET(XeCryptRsaKeyHead, exponent, 4);

constexpr u64 RsaPublicKeySize(u32 count) { return 16 + 8 * u64{count}; }
constexpr u64 RsaPrivateKeySize(u32 count) { return 16 + 28 * u64{count}; }

// Y = X^e mod N; refuses a count outside 2 to 64, an even N and X ≥ N. `key` spans the public form.
u32 RsaPublicCrypt(std::span<const u8> input, std::span<u8> output, std::span<const u8> key) noexcept;
// The CRT private operation with Garner's recombination; refuses a count outside 2 to 64 or odd and
// an even N, P or Q, and checks nothing else of the key. `key` spans the private form.
u32 RsaPrivateCrypt(std::span<const u8> input, std::span<u8> output, std::span<const u8> key) noexcept;

}  // namespace kiv::kernel::xecrypt
