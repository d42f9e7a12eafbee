// The RSA operations and the console signature checks on key records a title makes up: any count,
// exponent, modulus and factors, any signature, digest and salt.
//   input: [count, 1 byte] [digest, 20 bytes] [salt, 10 bytes] [record and operand bytes...]
// The key record and both operands sit in buffers of exactly the size their count gives (ASan sees
// any access past them); a refused call leaves its output as it was; a signature that verifies is
// one the public operation opens into the expected block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/endian.h"
#include "kernel/xecrypt/console_signature.h"
#include "kernel/xecrypt/rsa.h"

namespace {

using kiv::u32;
using kiv::u64;
using kiv::u8;

void Check(bool condition) {
  if (!condition) std::abort();
}

// `size` bytes cycled from the input tail.
std::vector<u8> Fill(const u8* data, size_t given, size_t size, size_t offset) {
  std::vector<u8> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = given ? data[(offset + i) % given] : 0;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv::kernel::xecrypt;
  if (size < 31) return 0;
  // Counts around the accepted 2 to 64, and the signature scheme's 32 often.
  const u32 count = data[0] < 128 ? 32 : data[0] % 68;
  const u8* digest = data + 1;
  const u8* salt = data + 21;
  const u8* tail = data + 31;
  const size_t given = size - 31;

  std::vector<u8> key = Fill(tail, given, RsaPrivateKeySize(count), 0);
  kiv::StoreBE<u32>(key.data(), count);
  std::vector<u8> input = Fill(tail, given, 8 * u64{count}, key.size());
  const std::vector<u8> canary(8 * u64{count}, 0x5A);

  std::vector<u8> output = canary;
  const u32 public_done = RsaPublicCrypt(input, output, std::span(key).first(RsaPublicKeySize(count)));
  if (!public_done) Check(output == canary);
  output = canary;
  const u32 private_done = RsaPrivateCrypt(input, output, key);
  if (!private_done) Check(output == canary);
  Check(public_done <= 1 && private_done <= 1);

  if (count == kConsoleSignatureCount) {
    std::vector<u8> signature = canary;
    const u32 created = CreateQwBeSignature(signature.data(), digest, salt, key);
    if (!created) Check(signature == canary);
    const u32 verified = VerifyQwBeSignature(input.data(), digest, salt, std::span(key).first(RsaPublicKeySize(count)));
    if (verified) {
      std::vector<u8> opened(kConsoleSignatureSize);
      std::vector<u8> expected(kConsoleSignatureSize);
      Check(RsaPublicCrypt(input, opened, std::span(key).first(RsaPublicKeySize(count))) == 1);
      FormatQwBeSignature(expected.data(), digest, salt);
      Check(opened == expected);
    }
  }
  return 0;
}
