// The AES exports through their guest entries: the published vectors through both record families,
// what each export reads and writes of its record, and the CBC buffer rules.
#include "xecrypt/openssl_oracle.h"

#include <gtest/gtest.h>

#include <random>

#include "kernel/xecrypt/aes_records.h"
#include "xecrypt/cipher_entries.h"
#include "xecrypt/hex.h"
#include "xecrypt/xecrypt_fixture.h"

namespace kiv::test {
namespace {


// Drives the AES entries on guest memory and compares what they leave there with published
// vectors, OpenSSL or fill bytes. MakeState and MakeSchedule build the two kinds of key record,
// and Cbc and ScheduleCbc run a chained pass over a fresh guest copy of the data. Cbc passes one
// buffer as input and output, while ScheduleCbc writes to a separate one. Both helpers store the
// chaining block they read back in last_feed_, so a test has to check it before its next CBC call.
class AesExports : public XeCryptFixture {
 protected:
  // A 352-byte state made by XeCryptAesKey, and a 468-byte schedule made by CreateKeySchedule.
  u32 MakeState(const std::vector<u8>& key) {
    // 352 bytes are two sets of 11 round keys of 16 bytes: encryption keys at 0-175, decryption
    // keys at 176-351.
    u32 state = Alloc(352);
    Call(KIV_XECRYPT_ENTRY(XeCryptAesKey), {state, Place(key)});
    return state;
  }
  // The fill stays visible wherever the export does not write, which is how the tail of a short
  // key's schedule is checked.
  u32 MakeSchedule(const std::vector<u8>& key, u8 fill = 0xEE) {
    // 468 bytes are 464 of round keys, enough for 14 rounds (16 * 29), and the 4-byte rounds word
    // at offset 464.
    u32 schedule = Alloc(468, fill);
    Call(KIV_XECRYPT_ENTRY(XeCryptAesCreateKeySchedule), {Place(key), key.size(), schedule});
    return schedule;
  }
  std::vector<u8> Cbc(u32 state, const std::vector<u8>& iv, const std::vector<u8>& data, bool encrypt) {
    u32 in = Place(data);
    u32 feed = Place(iv);
    // The same address goes in as source and destination, so each use of this helper is also an
    // in-place test. The last argument selects encryption with 1 and decryption with 0.
    Call(KIV_XECRYPT_ENTRY(XeCryptAesCbc), {state, in, data.size(), in, feed, encrypt ? 1u : 0u});
    last_feed_ = Read(feed, 16);
    return Read(in, static_cast<u32>(data.size()));
  }
  std::vector<u8> ScheduleCbc(u32 schedule, const std::vector<u8>& iv, const std::vector<u8>& data, bool encrypt) {
    u32 in = Place(data);
    u32 out = Alloc(static_cast<u32>(data.size()));
    u32 feed = Place(iv);
    // This family has one entry per direction instead of a direction flag, and takes the schedule
    // in place of the state.
    Call(encrypt ? KIV_XECRYPT_ENTRY(XeCryptAesCbcEncrypt) : KIV_XECRYPT_ENTRY(XeCryptAesCbcDecrypt),
         {schedule, in, data.size(), out, feed});
    last_feed_ = Read(feed, 16);
    return Read(out, static_cast<u32>(data.size()));
  }
  // The feed block after the latest Cbc or ScheduleCbc call; the next call overwrites it.
  std::vector<u8> last_feed_;
};

const std::vector<u8> kIv = Hex("000102030405060708090a0b0c0d0e0f");
const std::vector<u8> kPlain = Hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");

// In each row of the table one of the two results is null, and the test skips the part whose
// result is null.
struct Vector {
  const char* key;
  const char* fips197;  // Appendix C, plaintext 00112233..ff
  const char* cbc;      // SP 800-38A F.2
};
const Vector kVectors[] = {
    {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a", nullptr},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191", nullptr},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089", nullptr},
    {"2b7e151628aed2a6abf7158809cf4f3c", nullptr,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", nullptr,
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", nullptr,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

// One schedule serves both directions, so each vector is encrypted and decrypted without
// rebuilding the record. The schedule entries run for all three key sizes, the state entries for
// 16-byte keys.
TEST_F(AesExports, PublishedVectorsThroughBothFamilies) {
  const auto block = Hex("00112233445566778899aabbccddeeff");
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.key);
    const auto key = Hex(v.key);
    const u32 schedule = MakeSchedule(key);
    if (v.fips197) {
      const auto cipher = Hex(v.fips197);
      u32 out = Alloc(16);
      Call(KIV_XECRYPT_ENTRY(XeCryptAesEncryptOne), {schedule, Place(block), out});
      EXPECT_EQ(Read(out, 16), cipher);
      Call(KIV_XECRYPT_ENTRY(XeCryptAesDecryptOne), {schedule, Place(cipher), out});
      EXPECT_EQ(Read(out, 16), block);
      // A state has room for the 11 round keys of a 128-bit key, so longer keys go through the
      // schedule family alone.
      if (key.size() == 16) {
        const u32 state = MakeState(key);
        Call(KIV_XECRYPT_ENTRY(XeCryptAesEcb), {state, Place(block), out, 1});
        EXPECT_EQ(Read(out, 16), cipher);
        // Decrypts the block just written, with out as both source and destination.
        Call(KIV_XECRYPT_ENTRY(XeCryptAesEcb), {state, out, out, 0});
        EXPECT_EQ(Read(out, 16), block);
      }
    }
    if (v.cbc) {
      const auto cipher = Hex(v.cbc);
      // The feed ends as the last ciphertext block in both directions: encryption produces that
      // block, decryption consumes it. One expected value therefore covers each check below.
      const std::vector<u8> last(cipher.end() - 16, cipher.end());
      EXPECT_EQ(ScheduleCbc(schedule, kIv, kPlain, true), cipher);
      EXPECT_EQ(last_feed_, last);
      EXPECT_EQ(ScheduleCbc(schedule, kIv, cipher, false), kPlain);
      EXPECT_EQ(last_feed_, last);
      if (key.size() == 16) {
        const u32 state = MakeState(key);
        EXPECT_EQ(Cbc(state, kIv, kPlain, true), cipher);  // in place
        EXPECT_EQ(last_feed_, last);
        // In-place decryption overwrites the last ciphertext block with plaintext, so the feed is
        // right only if that block was kept before the write.
        EXPECT_EQ(Cbc(state, kIv, cipher, false), kPlain);
        EXPECT_EQ(last_feed_, last);
      }
    }
  }
}

// The reference result for the state family. With cbc false the cipher is ECB, and the caller
// passes an empty iv.
std::vector<u8> OpenSslAes128(const std::vector<u8>& key, const std::vector<u8>& iv, const std::vector<u8>& data,
                              bool cbc) {
  return EvpCipher(cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb(), key, iv, data, true);
}

TEST_F(AesExports, EcbAndCbcReadOnlyTheKeyOfTheirState) {
  // The last 16 bytes of the read-only page (0xA5 each) are the key; the state's byte 16 lies on the
  // no-access page.
  const u32 state = kNoAccessPage - 16;
  // The expected results come from sixteen 0xA5 bytes used as a key. A match means the round keys
  // were expanded from those bytes during the call, since the record has no readable round keys
  // behind them.
  const std::vector<u8> key(16, 0xA5);
  const auto block = Hex("6bc1bee22e409f96e93d7e117393172a");
  u32 out = Alloc(16);
  Call(KIV_XECRYPT_ENTRY(XeCryptAesEcb), {state, Place(block), out, 1});
  EXPECT_EQ(Read(out, 16), OpenSslAes128(key, {}, block, false));
  EXPECT_EQ(Cbc(state, kIv, kPlain, true), OpenSslAes128(key, kIv, kPlain, true));
}

// Both records start with the same encryption keys. The state then stores decryption keys by round
// number, the schedule in the order decryption uses them.
TEST_F(AesExports, RecordsHoldTheirKeysInOppositeDecryptionOrders) {
  std::mt19937_64 rng(2110);
  const auto key = RandomBytes(rng, 16);
  const u32 state = MakeState(key);
  const u32 schedule = MakeSchedule(key);
  EXPECT_EQ(Read(state, 16), key);
  // Decryption key 0 is the cipher key itself, and decryption key 10, at 336, equals encryption
  // key 10, at 160.
  EXPECT_EQ(Read(state + 176, 16), key);
  EXPECT_EQ(Read(state + 336, 16), Read(state + 160, 16));
  EXPECT_EQ(Read(schedule, 176), Read(state, 176));
  // In the schedule the 16 bytes at 160 are shared: last encryption key and first decryption key.
  // With i = 0, offset 160 matches state offset 336; with i = 10, offset 320 matches state offset
  // 176, the key.
  for (u32 i = 0; i <= 10; ++i) EXPECT_EQ(Read(schedule + 160 + 16 * i, 16), Read(state + 176 + 16 * (10 - i), 16));
}

TEST_F(AesExports, CreateKeyScheduleWritesItsRoundsAndKeepsTheTail) {
  std::mt19937_64 rng(2112);
  for (u32 length : {16u, 24u, 32u}) {
    const u32 schedule = MakeSchedule(RandomBytes(rng, length));
    // 16, 24 and 32 key bytes give 10, 12 and 14 rounds.
    const u32 rounds = length / 4 + 6;
    // The word holds the round count less one, big-endian: 9, 11 or 13.
    EXPECT_EQ(Read(schedule + 464, 4), (std::vector<u8>{0, 0, 0, static_cast<u8>(rounds - 1)}));
    // Two sets of rounds + 1 keys share one key, which leaves 2 * rounds + 1. That is 336, 400 or
    // 464 bytes, so the untouched tail is 128, 64 or 0 bytes.
    const u32 written = 16 * (2 * rounds + 1);
    EXPECT_EQ(Read(schedule + written, 464 - written), std::vector<u8>(464 - written, 0xEE));
  }
  // A refused length must leave a finished schedule as it was. The second key differs from the
  // first, so a partial expansion would show.
  for (u32 length : {0u, 20u}) {
    const u32 schedule = MakeSchedule(std::vector<u8>(32, 7));
    const auto before = Read(schedule, 468);
    Call(KIV_XECRYPT_ENTRY(XeCryptAesCreateKeySchedule), {Place(std::vector<u8>(32, 9)), length, schedule});
    EXPECT_EQ(Read(schedule, 468), before);
  }
}

// XOR with a zero feed changes nothing, so the first CBC block must equal the plain block
// operation in both directions.
TEST_F(AesExports, OneBlockEqualsTheFirstCbcBlockUnderAZeroFeed) {
  std::mt19937_64 rng(2115);
  for (u32 length : {16u, 24u, 32u}) {
    const u32 schedule = MakeSchedule(RandomBytes(rng, length));
    const auto data = RandomBytes(rng, 16);
    u32 out = Alloc(16);
    const std::vector<u8> zero(16, 0);
    Call(KIV_XECRYPT_ENTRY(XeCryptAesEncryptOne), {schedule, Place(data), out});
    EXPECT_EQ(Read(out, 16), ScheduleCbc(schedule, zero, data, true));
    Call(KIV_XECRYPT_ENTRY(XeCryptAesDecryptOne), {schedule, Place(data), out});
    EXPECT_EQ(Read(out, 16), ScheduleCbc(schedule, zero, data, false));
  }
}

TEST_F(AesExports, AGarbageRoundsWordDoesNothing) {
  const u32 schedule = MakeSchedule(std::vector<u8>(32, 1));
  // The accepted words are 9, 11 and 13. 10 and 14 are true round counts without the subtraction,
  // and the two large values would send a loop far outside the record.
  for (u32 word : {0u, 10u, 14u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    Store32(schedule + 464, word);
    u32 in = Alloc(64, 0x11);
    u32 out = Alloc(64, 0x22);
    u32 feed = Alloc(16, 0x33);
    Call(KIV_XECRYPT_ENTRY(XeCryptAesEncryptOne), {schedule, in, out});
    Call(KIV_XECRYPT_ENTRY(XeCryptAesDecryptOne), {schedule, in, out});
    Call(KIV_XECRYPT_ENTRY(XeCryptAesCbcEncrypt), {schedule, in, 64, out, feed});
    Call(KIV_XECRYPT_ENTRY(XeCryptAesCbcDecrypt), {schedule, in, 64, out, feed});
    // One check after four calls is enough, because any write by any of them would break the fill.
    EXPECT_EQ(Read(out, 64), std::vector<u8>(64, 0x22));
    EXPECT_EQ(Read(feed, 16), std::vector<u8>(16, 0x33));
  }
}

TEST_F(AesExports, CbcLeavesShortLengthsAndR3Alone) {
  const u32 state = MakeState(std::vector<u8>(16, 5));
  for (u32 length : {0u, 15u}) {
    u32 in = Alloc(32, 0x44);
    u32 out = Alloc(32, 0x55);
    u32 feed = Alloc(16, 0x66);
    // The upper half of r3 is a marker. Getting the full value back shows that r3 was neither
    // replaced by a result nor cut to a 32-bit address.
    const u64 r3 = 0xDEADBEEF00000000ull | state;
    EXPECT_EQ(Call(KIV_XECRYPT_ENTRY(XeCryptAesCbc), {r3, in, length, out, feed, 1}), r3);
    EXPECT_EQ(Read(out, 32), std::vector<u8>(32, 0x55));
    EXPECT_EQ(Read(feed, 16), std::vector<u8>(16, 0x66));
  }
  // A trailing partial block stays as it was.
  u32 in = Alloc(40, 0x77);
  u32 out = Alloc(40, 0x88);
  Call(KIV_XECRYPT_ENTRY(XeCryptAesCbc), {state, in, 40, out, Alloc(16, 0), 1});
  EXPECT_EQ(Read(out + 32, 8), std::vector<u8>(8, 0x88));
  // The two whole blocks did change, so the unchanged tail above is not the effect of a refused
  // call.
  EXPECT_NE(Read(out, 32), std::vector<u8>(32, 0x88));
}

// The whole span is checked before any work starts, so a bad end also stops the blocks that would
// have fitted.
TEST_F(AesExports, UncheckedSpansWriteNothing) {
  const u32 state = MakeState(std::vector<u8>(16, 5));
  u32 in = Alloc(64, 1);
  u32 feed = Alloc(16, 2);
  // An output running onto the read-only page, and one past the end of the guest space.
  Call(KIV_XECRYPT_ENTRY(XeCryptAesCbc), {state, in, 64, kReadOnlyPage - 32, feed, 1});
  // The first 32 of the 64 output bytes are writable, room for two blocks, yet they keep their
  // zeros and the feed does not advance.
  EXPECT_EQ(Read(kReadOnlyPage - 32, 32), std::vector<u8>(32, 0));
  EXPECT_EQ(Read(feed, 16), std::vector<u8>(16, 2));
  // 0xFFFFFFF0 plus 32 passes the end of the 32-bit space by 16 bytes. The buffer named in is the
  // output here.
  Call(KIV_XECRYPT_ENTRY(XeCryptAesCbc), {state, 0xFFFFFFF0u, 32, in, feed, 1});
  EXPECT_EQ(Read(in, 64), std::vector<u8>(64, 1));
  const u32 schedule = Alloc(468, 0x99);
  // Here the key is the unreadable span, and the schedule must keep its fill.
  Call(KIV_XECRYPT_ENTRY(XeCryptAesCreateKeySchedule), {kNoAccessPage, 16, schedule});
  EXPECT_EQ(Read(schedule, 468), std::vector<u8>(468, 0x99));
}

}  // namespace
}  // namespace kiv::test
