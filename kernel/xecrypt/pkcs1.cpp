/*
 * Builds the padded signature block for a SHA-1 digest in reversed byte order, and verifies a
 * block by rebuilding the expected one and comparing every byte, instead of parsing the incoming
 * padding.
 */
#include "kernel/xecrypt/pkcs1.h"

#include <cstring>

namespace kiv::kernel::xecrypt {
namespace {

// The DigestInfo prefixes of RFC 8017 §9.2 for SHA-1 followed by the 0x00 separator, reversed.
constexpr u8 kDigestInfoWithNull[16] = {0x14, 0x04, 0x00, 0x05, 0x1A, 0x02, 0x03, 0x0E,
                                        0x2B, 0x05, 0x06, 0x09, 0x30, 0x21, 0x30, 0x00};
constexpr u8 kDigestInfoWithoutNull[14] = {0x14, 0x04, 0x1A, 0x02, 0x03, 0x0E, 0x2B,
                                           0x05, 0x06, 0x07, 0x30, 0x1F, 0x30, 0x00};

}  // namespace

void FormatPkcs1Signature(const u8* digest, u32 type, u8* block, u32 length) noexcept {
  // The padding run is whatever the later writes leave at 0xFF: for length 256 and type 0 that is
  // bytes 36 to 253.
  std::memset(block, 0xFF, length);
  block[length - 2] = 0x01;
  block[length - 1] = 0x00;
  for (int i = 0; i < 20; ++i) block[i] = digest[19 - i];
  switch (type) {
    case 0: std::memcpy(block + 20, kDigestInfoWithNull, sizeof kDigestInfoWithNull); break;
    case 1: std::memcpy(block + 20, kDigestInfoWithoutNull, sizeof kDigestInfoWithoutNull); break;
    case 2: block[20] = 0x00; break;
    default: break;
  }
}

u32 VerifyPkcs1Signature(const u8* digest, const u8* block, u32 length) noexcept {
  // Checked before anything else because byte 22 is read next and expected holds only
  // kPkcs1MaxLength bytes.
  if (length < kPkcs1MinLength || length > kPkcs1MaxLength) return 0;
  // Byte 22 is the third prefix byte, which differs between the two arrays; in a type 2 block it
  // is already 0xFF padding.
  const u32 type = block[22] == 0x00 ? 0 : block[22] == 0x1A ? 1 : 2;
  u8 expected[kPkcs1MaxLength];
  FormatPkcs1Signature(digest, type, expected, length);
  return std::memcmp(expected, block, length) == 0 ? 1 : 0;
}

}  // namespace kiv::kernel::xecrypt
