// The PKCS#1 and console signature exports through their guest entries. The console format has no
// library form: its model here is built from SHA-1 and RC4 of OpenSSL.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rc4.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <random>

#include "xecrypt/cipher_entries.h"
#include "xecrypt/hex.h"
#include "xecrypt/rsa_records.h"
#include "xecrypt/rsa_test_keys.h"
#include "xecrypt/xecrypt_fixture.h"

namespace kiv::test {
namespace {


using SignatureExports = XeCryptFixture;

// The console block for a digest and salt, as its 32 elements in memory.
std::vector<u8> ModelSignatureBlock(const std::vector<u8>& digest, const std::vector<u8>& salt) {
  std::vector<u8> b(256, 0);
  b[224] = 0x01;
  std::copy(salt.begin(), salt.end(), b.begin() + 225);
  std::vector<u8> hashed(8, 0);
  hashed.insert(hashed.end(), digest.begin(), digest.end());
  hashed.insert(hashed.end(), salt.begin(), salt.end());
  SHA1(hashed.data(), hashed.size(), b.data() + 235);
  b[255] = 0xBC;
  RC4_KEY rc4;
  RC4_set_key(&rc4, 20, b.data() + 235);
  RC4(&rc4, 235, b.data(), b.data());
  b[0] &= 0x7F;
  std::vector<u8> elements(256);
  for (int j = 0; j < 32; ++j) std::copy_n(b.begin() + 8 * (31 - j), 8, elements.begin() + 8 * j);
  return elements;
}

TEST_F(SignatureExports, SigFormatEqualsTheModel) {
  std::mt19937_64 rng(2484);
  for (int trial = 0; trial < 8; ++trial) {
    const auto digest = RandomBytes(rng, 20);
    const auto salt = RandomBytes(rng, 10);
    const u32 block = Alloc(256 + 8);
    const u64 r3 = 0xABCD000000000000ull | block;
    EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnQwBeSigFormat), {r3, Place(digest), Place(salt)}), r3);
    const auto written = Read(block, 256);
    EXPECT_EQ(written, ModelSignatureBlock(digest, salt));
    EXPECT_EQ(written[7], 0xBC);
    EXPECT_LT(written[248], 0x80);
    EXPECT_EQ(Read(block + 256, 8), std::vector<u8>(8, 0xCC));
  }
  // The block may cover its own digest and salt.
  const auto digest = RandomBytes(rng, 20);
  const auto salt = RandomBytes(rng, 10);
  std::vector<u8> both = digest;
  both.insert(both.end(), salt.begin(), salt.end());
  both.resize(256, 0);
  const u32 block = Place(both);
  Call(KIV_XECRYPT_ENTRY(XeCryptBnQwBeSigFormat), {block, block, block + 20});
  EXPECT_EQ(Read(block, 256), ModelSignatureBlock(digest, salt));
}

TEST_F(SignatureExports, CreatedSignaturesVerifyUnderTheirPublicKey) {
  std::mt19937_64 rng(2494);
  std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> ctx(BN_CTX_new(), BN_CTX_free);
  for (const char* pem : {kRsaKey2048_F4, kRsaKey2048_3}) {
    auto rsa = LoadRsaKey(pem);
    const auto key = MakeRsaKey(rsa.get());
    const u32 key_at = Place(key);
    const auto digest = RandomBytes(rng, 20);
    const auto salt = RandomBytes(rng, 10);
    const u32 digest_at = Place(digest);
    const u32 salt_at = Place(salt);
    const u32 signature = Alloc(256);
    ASSERT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnQwBeSigCreate), {signature, digest_at, salt_at, key_at}), 1u);
    // sig^e mod N is the model block.
    const BIGNUM *n, *e, *d;
    RSA_get0_key(rsa.get(), &n, &e, &d);
    Bn opened(BN_new());
    Bn sig = FromBnQw(Read(signature, 256).data(), 32);
    BN_mod_exp(opened.get(), sig.get(), e, n, ctx.get());
    EXPECT_EQ(ToBnQw(opened.get(), 32), ModelSignatureBlock(digest, salt));

    EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnQwBeSigVerify), {signature, digest_at, salt_at, key_at}), 1u);
    auto other_salt = salt;
    other_salt[9] ^= 1;
    auto other_digest = digest;
    other_digest[0] ^= 0x80;
    EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnQwBeSigVerify), {signature, digest_at, Place(other_salt), key_at}), 0u);
    EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnQwBeSigVerify), {signature, Place(other_digest), salt_at, key_at}), 0u);
    // The same modulus with e = 17 is refused before any RSA work.
    auto seventeen = key;
    StoreBE<u32>(seventeen.data() + 4, 17);
    EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnQwBeSigVerify), {signature, digest_at, salt_at, Place(seventeen)}), 0u);
    // A signature not below the modulus.
    EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnQwBeSigVerify), {Alloc(256, 0xFF), digest_at, salt_at, key_at}), 0u);
  }
  // A 1024-bit key: count 16 is refused and the signature stays as it was.
  const auto small = MakeRsaKey(LoadRsaKey(kRsaKey1024_F4).get());
  const u32 signature = Alloc(256, 0x5C);
  const u32 digest = Alloc(20, 1);
  const u32 salt = Alloc(10, 2);
  EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnQwBeSigCreate), {signature, digest, salt, Place(small)}), 0u);
  EXPECT_EQ(Read(signature, 256), std::vector<u8>(256, 0x5C));
  EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnQwBeSigVerify), {signature, digest, salt, Place(small)}), 0u);
  EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnQwBeSigCreate), {signature, digest, salt, kNoAccessPage}), 0u);
}

TEST_F(SignatureExports, Pkcs1ThroughTheGuestEntries) {
  std::mt19937_64 rng(2470);
  const auto digest = RandomBytes(rng, 20);
  const u32 digest_at = Place(digest);
  for (u32 length : {38u, 513u}) {
    const u32 block = Alloc(600, 0xEE);
    Call(KIV_XECRYPT_ENTRY(XeCryptBnDwLePkcs1Format), {digest_at, 0, block, length});
    EXPECT_EQ(Read(block, 600), std::vector<u8>(600, 0xEE));
    EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnDwLePkcs1Verify), {digest_at, block, length}), 0u);
  }
  for (u32 type : {0u, 1u, 2u}) {
    const u32 block = Alloc(256 + 8);
    const u64 r3 = 0x7700000000000000ull | digest_at;
    EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnDwLePkcs1Format), {r3, type, block, 256}), r3);
    EXPECT_EQ(Read(block + 256, 8), std::vector<u8>(8, 0xCC));
    EXPECT_EQ(Read(block, 20), std::vector<u8>(digest.rbegin(), digest.rend()));
    EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnDwLePkcs1Verify), {digest_at, block, 256}), 1u);
    // The digest may be the block's own first bytes: the digest is read before the block is filled.
    const u32 inside = Place(digest);
    Alloc(300);
    Call(KIV_XECRYPT_ENTRY(XeCryptBnDwLePkcs1Format), {inside, type, inside, 256});
    EXPECT_EQ(Read(inside, 256), Read(block, 256));
  }
  // A block on the no-access page is refused, not read.
  EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptBnDwLePkcs1Verify), {digest_at, kNoAccessPage - 100, 256}), 0u);
}

}  // namespace
}  // namespace kiv::test
