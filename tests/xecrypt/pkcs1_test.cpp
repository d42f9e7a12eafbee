// PKCS#1 blocks against RFC 8017's encoding and against OpenSSL's own SHA-1 signatures.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "kernel/xecrypt/pkcs1.h"
#include "xecrypt/hex.h"
#include "xecrypt/rsa_records.h"
#include "xecrypt/rsa_test_keys.h"

namespace kiv::kernel::xecrypt {
namespace {

using test::Hex;

// RFC 8017 §9.2: EM = 00 01 FF.. 00 || T, here with padding of any length; type 2 has no DigestInfo,
// other types not even the separator. Returned reversed, as the console stores it.
std::vector<u8> ModelBlock(const std::vector<u8>& digest, u32 type, u32 length) {
  // T is the DigestInfo prefix, 15 bytes for type 0 and 13 for type 1, followed by the 20-byte
  // digest: 35, 33 or, without a prefix, 20 bytes.
  std::vector<u8> t;
  if (type == 0) t = Hex("3021300906052b0e03021a05000414");
  if (type == 1) t = Hex("301f300706052b0e03021a0414");
  t.insert(t.end(), digest.begin(), digest.end());
  std::vector<u8> em(length, 0xFF);
  em[0] = 0x00;
  em[1] = 0x01;
  // T is aligned to the end, so whatever 0xFF lies between the leading 00 01 and the separator is
  // the padding.
  std::copy(t.begin(), t.end(), em.end() - static_cast<long>(t.size()));
  // The separator goes directly before T: with length 128 and type 0 it is em[92]. Type 5 keeps
  // 0xFF there.
  if (type <= 2) em[length - t.size() - 1] = 0x00;
  std::reverse(em.begin(), em.end());
  return em;
}

TEST(Pkcs1, BlocksEqualTheRfcEncodingAndVerify) {
  std::mt19937_64 rng(8017);
  for (u32 length : {39u, 40u, 128u, 256u, 512u}) {
    for (u32 type : {0u, 1u, 2u, 5u}) {
      auto digest = test::RandomBytes(rng, 20);
      std::vector<u8> block(length);
      FormatPkcs1Signature(digest.data(), type, block.data(), length);
      EXPECT_EQ(block, ModelBlock(digest, type, length)) << "L " << length << " type " << type;
      // A type-5 block selects type 2 by its byte 22 and fails that type's separator.
      EXPECT_EQ(VerifyPkcs1Signature(digest.data(), block.data(), length), type <= 2 ? 1u : 0u);
      if (type > 2) continue;
      // Positions count in the reversed block: 0 and 19 are the digest's last and first bytes, and
      // the last three are the first padding byte, the 01 and the leading 00. The fixed ones
      // between change meaning with the type: 20 is the separator for type 2 but the end of the
      // DigestInfo prefix for types 0 and 1, and 35 is the separator for type 0.
      for (u32 at : {0u, 19u, 20u, 22u, 35u, length - 3, length - 2, length - 1}) {
        auto changed = block;
        changed[at] ^= 0x01;
        EXPECT_EQ(VerifyPkcs1Signature(digest.data(), changed.data(), length), 0u) << at;
      }
      auto other = digest;
      other[7] ^= 0x80;
      EXPECT_EQ(VerifyPkcs1Signature(other.data(), block.data(), length), 0u);
    }
  }
}

TEST(Pkcs1, ShortestBlocksHaveTheirFewPaddingBytes) {
  const auto digest = Hex("a9993e364706816aba3e25717850c26c9cd0d89d");
  std::vector<u8> block(39);
  FormatPkcs1Signature(digest.data(), 0, block.data(), 39);
  // Type 0 uses 35 bytes for T, one for the separator and two for the leading 00 01, so 39 leaves
  // a single padding byte. Type 1 has a T shorter by two and gets three.
  EXPECT_EQ(block[36], 0xFF);
  EXPECT_EQ(block[37], 0x01);
  EXPECT_EQ(block[38], 0x00);
  FormatPkcs1Signature(digest.data(), 1, block.data(), 39);
  EXPECT_EQ(std::vector<u8>(block.begin() + 34, block.begin() + 37), std::vector<u8>(3, 0xFF));
}

TEST(Pkcs1, LengthsOutsideTheBoundsNeverVerify) {
  // The buffer covers 513 bytes but not 0xFFFFFFFF, so that length has to be refused before the
  // block is read to its end.
  std::vector<u8> block(600, 0);
  const u8 digest[20] = {};
  for (u32 length : {0u, 38u, 513u, 0xFFFFFFFFu}) EXPECT_EQ(VerifyPkcs1Signature(digest, block.data(), length), 0u);
}

TEST(Pkcs1, TypeZeroIsWhatOpenSslSigns) {
  auto rsa = test::LoadRsaKey(test::kRsaKey2048_F4);
  ASSERT_TRUE(rsa);
  std::mt19937_64 rng(1);
  for (int trial = 0; trial < 4; ++trial) {
    auto message = test::RandomBytes(rng, 100);
    u8 digest[20];
    SHA1(message.data(), message.size(), digest);
    std::vector<u8> signature(256);
    unsigned length = 0;
    ASSERT_EQ(RSA_sign(NID_sha1, digest, 20, signature.data(), &length, rsa.get()), 1);
    std::vector<u8> em(256);
    // Without padding removal, the public operation returns the whole encoded block, leading 00
    // included, in big-endian order.
    ASSERT_EQ(RSA_public_decrypt(256, signature.data(), em.data(), rsa.get(), RSA_NO_PADDING), 256);
    std::reverse(em.begin(), em.end());
    std::vector<u8> block(256);
    FormatPkcs1Signature(digest, 0, block.data(), 256);
    EXPECT_EQ(block, em);
  }
}

}  // namespace
}  // namespace kiv::kernel::xecrypt
