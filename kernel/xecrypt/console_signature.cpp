#include "kernel/xecrypt/console_signature.h"

#include <cstring>

#include "base/endian.h"
#include "kernel/xecrypt/rc4.h"
#include "kernel/xecrypt/rsa.h"
#include "kernel/xecrypt/sha1.h"

namespace kiv::kernel::xecrypt {
namespace {

constexpr u32 kMaskedBytes = 235;  // the leading zeros, 0x01 and the salt

u32 KeyCount(std::span<const u8> key) { return key.size() < 4 ? 0 : LoadBE<u32>(key.data()); }

}  // namespace

void FormatQwBeSignature(u8* block, const u8* digest, const u8* salt) noexcept {
  // B is the number as a big-endian string: zeros, 0x01, salt, H, 0xBC.
  u8 b[kConsoleSignatureSize] = {};
  b[224] = 0x01;
  std::memcpy(b + 225, salt, kSignatureSaltSize);
  b[255] = 0xBC;
  Sha1Digest(b, 8, digest, 20, salt, kSignatureSaltSize, b + 235, 20);
  Rc4Crypt(b + 235, 20, b, kMaskedBytes);
  b[0] &= 0x7F;
  // Element j holds the j-th 8-byte group from the end, its bytes in order.
  for (u32 j = 0; j < kConsoleSignatureCount; ++j) std::memcpy(block + 8 * j, b + 8 * (31 - j), 8);
}

u32 CreateQwBeSignature(u8* signature, const u8* digest, const u8* salt, std::span<const u8> key) noexcept {
  if (KeyCount(key) != kConsoleSignatureCount) return 0;
  u8 block[kConsoleSignatureSize];
  FormatQwBeSignature(block, digest, salt);
  return RsaPrivateCrypt(block, std::span<u8>(signature, kConsoleSignatureSize), key);
}

u32 VerifyQwBeSignature(const u8* signature, const u8* digest, const u8* salt, std::span<const u8> key) noexcept {
  if (KeyCount(key) != kConsoleSignatureCount) return 0;
  const u32 exponent = LoadBE<u32>(key.data() + 4);
  if (exponent != 3 && exponent != 65537) return 0;
  u8 opened[kConsoleSignatureSize];
  if (!RsaPublicCrypt(std::span<const u8>(signature, kConsoleSignatureSize), opened, key)) return 0;
  u8 expected[kConsoleSignatureSize];
  FormatQwBeSignature(expected, digest, salt);
  return std::memcmp(opened, expected, kConsoleSignatureSize) == 0 ? 1 : 0;
}

}  // namespace kiv::kernel::xecrypt
