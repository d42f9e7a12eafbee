// The AES engines against the published vectors and OpenSSL: round keys, blocks and CBC on both
// implementations, the two record layouts, and the overlap rules of CBC.
#include "xecrypt/openssl_oracle.h"

#include <openssl/aes.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "kernel/xecrypt/aes.h"
#include "kernel/xecrypt/aes_engine.h"
#include "xecrypt/hex.h"

namespace kiv::kernel::xecrypt {
namespace {

using test::Hex;
using test::RandomBytes;

// The table engine is in the list on each machine. The hardware engine joins it when
// AesHardwareEngine returns non-null, so loops over this list also run where it is absent.
std::vector<const AesEngine*> Engines() {
  std::vector<const AesEngine*> engines{&AesTableEngine()};
  if (AesHardwareEngine()) engines.push_back(AesHardwareEngine());
  return engines;
}

// Round keys for the cipher (ek) and the equivalent inverse cipher (dk) of a key.
struct RoundKeys {
  // 240 bytes hold 15 round keys, the need of a 256-bit key. Shorter keys use 176 or 208 bytes and
  // leave the rest zero.
  u8 ek[240];
  u8 dk[240];
  u32 rounds;
};

// Builds both key sets with the table code, whichever engine is tested later. Sizes are passed in
// bits, hence the factor 8.
RoundKeys Expand(const std::vector<u8>& key) {
  RoundKeys keys{};
  keys.rounds = AesExpandKeyTable(keys.ek, key.data(), 8 * static_cast<u32>(key.size()));
  // The inversion rewrites its buffer in place, so it works on a copy and ek stays usable for
  // encryption.
  std::memcpy(keys.dk, keys.ek, sizeof keys.ek);
  AesInvertKeyTable(keys.dk, 8 * static_cast<u32>(key.size()));
  return keys;
}

// OpenSSL's encryption and decryption schedules of a key. They hold their words in AES byte order on
// this build; the check comes before anything relies on it.
std::pair<AES_KEY, AES_KEY> OpenSslKeys(const std::vector<u8>& key) {
  AES_KEY enc;
  AES_KEY dec;
  AES_set_encrypt_key(key.data(), static_cast<int>(8 * key.size()), &enc);
  AES_set_decrypt_key(key.data(), static_cast<int>(8 * key.size()), &dec);
  // Round key 0 of AES is the start of the cipher key itself, so its 16 bytes show the byte order
  // without any expansion.
  EXPECT_EQ(std::memcmp(enc.rd_key, key.data(), 16), 0) << "OpenSSL's round keys are not in AES byte order";
  return {enc, dec};
}

std::vector<u8> OpenSslCbc(const std::vector<u8>& key, const std::vector<u8>& iv, const std::vector<u8>& data,
                           bool encrypt) {
  // Any size other than 16 or 24 selects AES-256, so callers must pass 16, 24 or 32 bytes.
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc() : key.size() == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
  return test::EvpCipher(cipher, key, iv, data, encrypt);
}

struct Fips197Case {
  const char* key;
  const char* cipher;
};

// FIPS 197 Appendix C: plaintext 00112233445566778899aabbccddeeff under three keys.
const Fips197Case kFips197[] = {
    {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
};

// Each engine gets round keys from the table expansion, so a failure on one engine alone points at
// its block code.
TEST(AesEngines, Fips197BlocksOnEveryEngine) {
  const auto plain = Hex("00112233445566778899aabbccddeeff");
  for (const AesEngine* engine : Engines()) {
    for (const auto& c : kFips197) {
      RoundKeys keys = Expand(Hex(c.key));
      u8 out[16];
      engine->encrypt(keys.ek, keys.rounds, plain.data(), out);
      EXPECT_EQ(std::vector<u8>(out, out + 16), Hex(c.cipher)) << c.key;
      // Source and destination are the same array, so this also requires a block call to read its
      // input before it writes.
      engine->decrypt(keys.dk, keys.rounds, out, out);
      EXPECT_EQ(std::vector<u8>(out, out + 16), plain) << c.key;
    }
  }
}

TEST(AesEngines, Fips197AppendixAKeyExpansionEnds) {
  // The last round-key word of each Appendix A expansion.
  struct {
    const char* key;
    const char* last;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "b6630ca6"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "01002202"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "706c631e"},
  };
  for (const auto& c : cases) {
    RoundKeys keys = Expand(Hex(c.key));
    // The last word sits 12 bytes into round key number rounds: bytes 172-175 for 10 rounds,
    // 236-239 for 14. Each expanded word depends on earlier ones, so an early error tends to
    // surface here.
    EXPECT_EQ(std::vector<u8>(keys.ek + 16 * keys.rounds + 12, keys.ek + 16 * keys.rounds + 16), Hex(c.last));
  }
  u8 scratch[240];
  const u8 key[32] = {};
  // 160 bits is no AES key size, and the expansion reports that with a round count of 0.
  EXPECT_EQ(AesExpandKeyTable(scratch, key, 160), 0u);
}

TEST(AesEngines, RoundKeysEqualOpenSslSchedules) {
  std::mt19937_64 rng(197);
  for (size_t length : {16u, 24u, 32u}) {
    for (int trial = 0; trial < 20; ++trial) {
      auto key = RandomBytes(rng, length);
      auto [enc, dec] = OpenSslKeys(key);
      RoundKeys keys = Expand(key);
      // 176, 208 or 240 bytes. AES_KEY is larger than a short schedule, and the bytes after it are
      // not part of the comparison.
      const size_t bytes = 16 * (keys.rounds + 1);
      EXPECT_EQ(std::memcmp(keys.ek, enc.rd_key, bytes), 0);
      // This holds the inverted keys to OpenSSL's order as well as its values: the first
      // decryption key is the last encryption key.
      EXPECT_EQ(std::memcmp(keys.dk, dec.rd_key, bytes), 0);
    }
  }
}

// Compares the two expand128 functions directly, since the other engine tests take their keys from
// the table expansion.
TEST(AesEngines, HardwareExpansionEqualsTable) {
  if (!AesHardwareEngine()) GTEST_SKIP() << "no AES instructions";
  std::mt19937_64 rng(1);
  for (int trial = 0; trial < 50; ++trial) {
    auto key = RandomBytes(rng, 16);
    alignas(16) u8 hw[352];
    alignas(16) u8 table[352];
    AesHardwareEngine()->expand128(key.data(), hw);
    AesTableEngine().expand128(key.data(), table);
    // Both buffers start uninitialised, so equality over 352 bytes requires each engine to fill
    // the whole record, not just the encryption half.
    EXPECT_EQ(std::memcmp(hw, table, 352), 0);
  }
}

// SP 800-38A F.2: the four blocks of the example plaintext under CBC with IV 000102..0f.
TEST(AesEngines, Sp80038aCbcOnEveryEngine) {
  const auto iv = Hex("000102030405060708090a0b0c0d0e0f");
  const auto plain = Hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  struct {
    const char* key;
    const char* cipher;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
       "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
  };
  for (const AesEngine* engine : Engines()) {
    for (const auto& c : cases) {
      RoundKeys keys = Expand(Hex(c.key));
      std::vector<u8> out(64);
      // The engine advances the feed it is given, so each direction starts from its own copy of
      // the IV.
      auto feed = iv;
      engine->cbc_encrypt(keys.ek, keys.rounds, plain.data(), 4, out.data(), feed.data());
      const auto cipher = Hex(c.cipher);
      EXPECT_EQ(out, cipher);
      EXPECT_EQ(feed, std::vector<u8>(cipher.end() - 16, cipher.end()));
      feed = iv;
      // Decrypts in place. The engine must keep each ciphertext block for the next XOR before
      // plaintext covers it.
      engine->cbc_decrypt(keys.dk, keys.rounds, out.data(), 4, out.data(), feed.data());
      EXPECT_EQ(out, plain);
      EXPECT_EQ(feed, std::vector<u8>(cipher.end() - 16, cipher.end()));
    }
  }
}

TEST(AesEngines, CbcEqualsOpenSslOnRandomData) {
  std::mt19937_64 rng(38);
  for (const AesEngine* engine : Engines()) {
    for (size_t length : {16u, 24u, 32u}) {
      // The counts lie around multiples of eight, such as 7, 8, 9 and 17 = 2 * 8 + 1, so code
      // working in groups of eight meets a short group, an exact one and a remainder.
      for (size_t blocks : {1u, 7u, 8u, 9u, 17u, 64u}) {
        auto key = RandomBytes(rng, length);
        auto iv = RandomBytes(rng, 16);
        auto data = RandomBytes(rng, 16 * blocks);
        RoundKeys keys = Expand(key);
        std::vector<u8> out(data.size());
        auto feed = iv;
        engine->cbc_encrypt(keys.ek, keys.rounds, data.data(), blocks, out.data(), feed.data());
        EXPECT_EQ(out, OpenSslCbc(key, iv, data, true));
        feed = iv;
        engine->cbc_decrypt(keys.dk, keys.rounds, data.data(), blocks, out.data(), feed.data());
        // The random data itself is taken as ciphertext, not the output of the encryption above,
        // so an error shared by both directions cannot cancel out.
        EXPECT_EQ(out, OpenSslCbc(key, iv, data, false));
        // After decryption the feed is the last input block, here the last 16 bytes of data.
        EXPECT_EQ(feed, std::vector<u8>(data.end() - 16, data.end()));
      }
    }
  }
}

// The sequential definition of CBC, one block read and written after the other.
void SequentialCbc(const RoundKeys& keys, bool encrypt, const u8* in, size_t blocks, u8* out, u8* feed) {
  // Each turn finishes its write before the next block is read. With overlapping buffers a later
  // turn may therefore read output of an earlier one, and that effect is part of the expected
  // result.
  for (size_t b = 0; b < blocks; ++b) {
    u8 block[16];
    u8 result[16];
    // The block is copied out first, because the write at the end of this turn may land on the
    // input.
    std::memcpy(block, in + 16 * b, 16);
    if (encrypt) {
      for (int i = 0; i < 16; ++i) block[i] ^= feed[i];
      AesTableEncryptBlock(keys.ek, keys.rounds, block, result);
      std::memcpy(feed, result, 16);
    } else {
      AesTableDecryptBlock(keys.dk, keys.rounds, block, result);
      for (int i = 0; i < 16; ++i) result[i] ^= feed[i];
      // The next feed is the ciphertext from the local copy; with in equal to out the buffer will
      // soon hold plaintext.
      std::memcpy(feed, block, 16);
    }
    std::memcpy(out + 16 * b, result, 16);
  }
}

// Runs SequentialCbc and AesCbcCrypt on equal copies of one buffer and compares the whole buffers,
// so stray writes around the output show too.
TEST(AesCbc, OverlappingBuffersFollowTheSequentialDefinition) {
  std::mt19937_64 rng(77);
  auto key = RandomBytes(rng, 16);
  RoundKeys keys = Expand(key);
  AesState128 state;
  AesKeyExpand128(state, key.data());
  const size_t length = 16 * 20 + 7;  // a trailing partial block stays as it was
  for (bool encrypt : {true, false}) {
    // The shifts cover in place, less than a block, exactly one block and more, in both
    // directions. With shift 16 the output of block 0 lands on input block 1, so each later block
    // reads what was just written.
    for (long shift : {0L, 5L, 16L, 40L, -5L, -16L, -100L}) {
      // Input starts at 128 and output between 28 and 168. The furthest output byte is below 168 +
      // 327 = 495, inside the 583 bytes.
      auto buffer = RandomBytes(rng, length + 256);
      auto expected = buffer;
      auto iv = RandomBytes(rng, 16);
      auto feed = iv;
      auto expected_feed = iv;
      const size_t in = 128;
      // The sum is done in signed arithmetic because a shift may be negative: 128 - 100 gives 28.
      const size_t out = static_cast<size_t>(static_cast<long>(in) + shift);
      // 327 / 16 gives 20 blocks. The model never sees the last 7 bytes, so they must also stay
      // unchanged in the tested buffer.
      SequentialCbc(keys, encrypt, expected.data() + in, length / 16, expected.data() + out, expected_feed.data());
      AesCbcCrypt(state, buffer.data() + in, length, buffer.data() + out, feed.data(), encrypt);
      EXPECT_EQ(buffer, expected) << "encrypt " << encrypt << " shift " << shift;
      EXPECT_EQ(feed, expected_feed);
    }
  }
}

TEST(AesCbc, LengthBelowOneBlockTouchesNothing) {
  AesState128 state;
  const u8 key[16] = {1};
  AesKeyExpand128(state, key);
  // Input and output are one byte short of a block, so handling a full block here would run past
  // both arrays.
  u8 in[15] = {};
  u8 out[15];
  std::memset(out, 0xA5, sizeof out);
  u8 feed[16];
  std::memset(feed, 0x3C, sizeof feed);
  for (size_t length : {0u, 15u}) {
    for (u32 encrypt : {0u, 1u}) {
      AesCbcCrypt(state, in, length, out, feed, encrypt);
      for (u8 b : out) EXPECT_EQ(b, 0xA5);
      // The feed has to survive as well, or the next call in a chain would start from the wrong
      // block.
      for (u8 b : feed) EXPECT_EQ(b, 0x3C);
    }
  }
}

// The state numbers decryption keys by round, while OpenSSL stores them in order of use, so the
// comparison runs backwards.
TEST(AesRecords, StateHoldsOpenSslKeysWithDecryptionByRound) {
  std::mt19937_64 rng(352);
  for (int trial = 0; trial < 20; ++trial) {
    auto key = RandomBytes(rng, 16);
    auto [enc, dec] = OpenSslKeys(key);
    XeCryptAesState record;
    AesWriteState(record, key.data());
    EXPECT_EQ(std::memcmp(record.encrypt_keys, enc.rd_key, 176), 0);
    const auto* dec_bytes = reinterpret_cast<const u8*>(dec.rd_key);
    // Record key 0 is compared with OpenSSL's key 10 at byte 160, and record key 10 with its key
    // 0.
    for (int r = 0; r <= 10; ++r) EXPECT_EQ(std::memcmp(record.decrypt_keys[r], dec_bytes + 16 * (10 - r), 16), 0);
    // Bytes 176-191 repeat the key, bytes 336-351 repeat ek[10].
    EXPECT_EQ(std::memcmp(record.decrypt_keys[0], key.data(), 16), 0);
    EXPECT_EQ(std::memcmp(record.decrypt_keys[10], record.encrypt_keys[10], 16), 0);
  }
}

TEST(AesRecords, ScheduleHoldsOpenSslKeysAndKeepsItsTail) {
  std::mt19937_64 rng(468);
  for (u32 length : {16u, 24u, 32u}) {
    auto key = RandomBytes(rng, length);
    auto [enc, dec] = OpenSslKeys(key);
    AesSchedule schedule;
    std::memset(&schedule, 0xEE, sizeof schedule);
    ASSERT_TRUE(AesCreateSchedule(key.data(), length, schedule));
    const u32 rounds = length / 4 + 6;
    EXPECT_EQ(schedule.rounds_less_one, rounds - 1);
    // Leaves out the last encryption key, which is covered by the next line as the first
    // decryption key. For a 16-byte key this compares bytes 0-159, and the next line bytes
    // 160-335.
    EXPECT_EQ(std::memcmp(schedule.round_keys, enc.rd_key, 16 * (rounds + 1) - 16), 0);
    EXPECT_EQ(std::memcmp(schedule.round_keys + 16 * rounds, dec.rd_key, 16 * (rounds + 1)), 0);
    // The unused tail starts at 336 or 400. For a 32-byte key it would start at 464, so the loop
    // does not run.
    for (u32 i = 16 * (2 * rounds + 1); i < 464; ++i) EXPECT_EQ(schedule.round_keys[i], 0xEE) << i;
  }
  AesSchedule schedule;
  std::memset(&schedule, 0x11, sizeof schedule);
  const u8 key[32] = {};
  // 33 lies just above the largest size and 20 between two valid ones. A refusal returns false
  // before any round key is written.
  for (u32 length : {0u, 20u, 33u}) EXPECT_FALSE(AesCreateSchedule(key, length, schedule));
  for (size_t i = 0; i < sizeof schedule.round_keys; ++i) EXPECT_EQ(schedule.round_keys[i], 0x11);
}

// First ties the one-block calls to CBC with a zero feed, then gives the four operations round
// words they do not know.
TEST(AesRecords, ScheduleOperationsMatchTheirCbcAndIgnoreUnknownRounds) {
  std::mt19937_64 rng(9);
  for (u32 length : {16u, 24u, 32u}) {
    auto key = RandomBytes(rng, length);
    auto block = RandomBytes(rng, 16);
    AesSchedule schedule;
    ASSERT_TRUE(AesCreateSchedule(key.data(), length, schedule));
    u8 one[16];
    u8 chained[16];
    u8 feed[16] = {};
    AesScheduleEncryptOne(schedule, block.data(), one);
    AesScheduleCbcEncrypt(schedule, block.data(), 16, chained, feed);
    EXPECT_EQ(std::memcmp(one, chained, 16), 0);
    // The encryption left its ciphertext in the feed; without the reset the decryption would XOR
    // that into its result.
    std::memset(feed, 0, 16);
    AesScheduleDecryptOne(schedule, block.data(), one);
    AesScheduleCbcDecrypt(schedule, block.data(), 16, chained, feed);
    EXPECT_EQ(std::memcmp(one, chained, 16), 0);
  }
  AesSchedule garbage;
  std::memset(&garbage, 0x5A, sizeof garbage);
  // Valid words are 9, 11 and 13, so 8, 10 and 14 are close misses. The operations give no status
  // here, and the unchanged output is the sign that they stopped.
  for (u32 word : {0u, 8u, 10u, 14u, 0xFFFFFFFFu}) {
    garbage.rounds_less_one = word;
    u8 in[32] = {1, 2, 3};
    u8 out[32];
    std::memset(out, 0xC3, sizeof out);
    u8 feed[16] = {};
    AesScheduleEncryptOne(garbage, in, out);
    AesScheduleDecryptOne(garbage, in, out);
    AesScheduleCbcEncrypt(garbage, in, 32, out, feed);
    AesScheduleCbcDecrypt(garbage, in, 32, out, feed);
    for (u8 b : out) EXPECT_EQ(b, 0xC3);
  }
}

}  // namespace
}  // namespace kiv::kernel::xecrypt
