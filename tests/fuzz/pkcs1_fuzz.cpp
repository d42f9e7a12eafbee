// The PKCS#1 signature check a title's signatures go through: any block of any length against any
// digest.
//   input: [length, 2 bytes] [digest, 20 bytes] [block...]
// The block sits in a buffer of exactly its length (ASan sees any read past it); a length outside
// the bounds verifies nothing; a block verifies exactly when it is the formatted block of the type
// its byte 22 selects; and each formatted block of types 0 to 2 verifies.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "kernel/xecrypt/pkcs1.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv;
  using namespace kiv::kernel::xecrypt;
  if (size < 22) return 0;
  const u32 length = static_cast<u32>(data[0] | data[1] << 8) % (kPkcs1MaxLength + 64);
  const u8* digest = data + 2;
  const size_t given = size - 22;
  auto block = std::make_unique<u8[]>(length);
  for (u32 i = 0; i < length; ++i) block[i] = given ? data[22 + i % given] : 0xFF;

  const u32 verified = VerifyPkcs1Signature(digest, block.get(), length);
  if (length < kPkcs1MinLength || length > kPkcs1MaxLength) {
    fuzz::Check(verified == 0, "a block of a length outside the bounds verified");
    return 0;
  }
  auto expected = std::make_unique<u8[]>(length);
  const u32 type = block[22] == 0x00 ? 0 : block[22] == 0x1A ? 1 : 2;
  FormatPkcs1Signature(digest, type, expected.get(), length);
  fuzz::Check(verified == (std::memcmp(expected.get(), block.get(), length) == 0 ? 1u : 0u),
              "verification disagrees with the formatted block");
  for (u32 t = 0; t < 3; ++t) {
    FormatPkcs1Signature(digest, t, expected.get(), length);
    fuzz::Check(VerifyPkcs1Signature(digest, expected.get(), length) == 1, "a formatted block does not verify");
  }
  return 0;
}
