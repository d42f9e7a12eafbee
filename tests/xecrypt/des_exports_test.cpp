// The DES exports against FIPS 81, SP 800-67 and OpenSSL's DES: the schedule records equal
// OpenSSL's key schedules word for word, ECB and CBC equal its ciphers, parity its odd parity.
#include "openssl_oracle.h"
#include <openssl/des.h>

#include <cstring>
#include <random>

#include "base/endian.h"
#include "xecrypt_fixture.h"

KIV_DECLARE_IMP(XeCryptDesParity);
KIV_DECLARE_IMP(XeCryptDesKey);
KIV_DECLARE_IMP(XeCryptDesEcb);
KIV_DECLARE_IMP(XeCryptDesCbc);
KIV_DECLARE_IMP(XeCryptDes3Key);
KIV_DECLARE_IMP(XeCryptDes3Ecb);
KIV_DECLARE_IMP(XeCryptDes3Cbc);

namespace kiv::test {
namespace {

class DesExportsTest : public XeCryptFixture {
 protected:
  // The record holds sixteen round keys of two 32-bit words, 16 * 8 = 128 bytes, and the export
  // takes its address before that of the key.
  u32 DesRecord(const DES_cblock& key) {
    const u32 record = Alloc(128);
    Call(KIV_XECRYPT_ENTRY(XeCryptDesKey), {record, Place(std::span<const u8>(key, 8))});
    return record;
  }
  // The three keys go in as 24 contiguous bytes in the order k1, k2, k3, and the record is three
  // times the single-key size.
  u32 Des3Record(const DES_cblock& k1, const DES_cblock& k2, const DES_cblock& k3) {
    std::vector<u8> key(k1, k1 + 8);
    key.insert(key.end(), k2, k2 + 8);
    key.insert(key.end(), k3, k3 + 8);
    const u32 record = Alloc(384);
    Call(KIV_XECRYPT_ENTRY(XeCryptDes3Key), {record, Place(key)});
    return record;
  }
  std::vector<u8> Ecb(ppc::PPCFunc* function, u32 record, std::span<const u8> block, bool encrypt) {
    const u32 out = Alloc(8);
    // Encryption is requested with 0x100, whose low byte is 0, so an export that tested just that
    // byte would decrypt and fail the comparisons. The CBC tests pass 1 instead.
    Call(function, {record, Place(block), out, encrypt ? 0x100u : 0u});
    return Read(out, 8);
  }
};

// Takes the low byte of each draw and leaves the parity bits as they fall, so it also serves to
// fill random data blocks. The callers' fixed seeds make a failing round repeatable.
void RandomKey(std::mt19937& random, DES_cblock& key) {
  for (auto& b : key) b = static_cast<u8>(random());
}

std::vector<u8> Hex(const char* text) {
  std::vector<u8> out;
  // Stops at the terminator and drops a lone last digit. text[i + 1] is read only after text[i]
  // proved non-zero, so the loop does not run past the string.
  for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
    out.push_back(static_cast<u8>(std::stoi(std::string(text + i, 2), nullptr, 16)));
  }
  return out;
}

TEST_F(DesExportsTest, ScheduleRecordsAreOpenSslKeySchedulesInBigEndianWords) {
  std::mt19937 random(81);
  for (int round = 0; round < 100; ++round) {
    DES_cblock key;
    RandomKey(random, key);
    // Odd rounds carry correct parity and even rounds keep whatever was drawn, hence the unchecked
    // key setter, which does not reject bad parity.
    if (round % 2) DES_set_odd_parity(&key);
    DES_key_schedule schedule;
    DES_set_key_unchecked(&key, &schedule);
    const u32 record = DesRecord(key);
    // Round r occupies bytes 8 * r to 8 * r + 7. The two masks below cover eight bits each, which
    // leaves 24 key bits per word and 48 per round.
    for (int r = 0; r < 16; ++r) {
      ASSERT_EQ(Load32(record + 8 * r), schedule.ks[r].deslong[0]) << "round key " << r << ", key " << round;
      ASSERT_EQ(Load32(record + 8 * r + 4), schedule.ks[r].deslong[1]) << "round key " << r << ", key " << round;
      // The bits the layout leaves 0.
      ASSERT_EQ(Load32(record + 8 * r) & 0x03030303u, 0u);
      ASSERT_EQ(Load32(record + 8 * r + 4) & 0x30303030u, 0u);
    }
    // The parity bits take no part in the schedule.
    DES_cblock flipped;
    for (int i = 0; i < 8; ++i) flipped[i] = key[i] ^ 1;
    EXPECT_EQ(Read(DesRecord(flipped), 128), Read(record, 128));
  }
}

TEST_F(DesExportsTest, EcbEqualsFips81AndOpenSsl) {
  const DES_cblock key = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const u32 record = DesRecord(key);
  const auto plain = Bytes("Now is the time for all ");
  const auto cipher = Hex("3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53");
  // ECB has no chaining, so the three 8-byte blocks of the text run separately. The same record
  // serves both directions, since the direction is an argument of the call and not part of the
  // schedule.
  for (int i = 0; i < 3; ++i) {
    const auto p = plain.subspan(8 * i, 8);
    const std::vector<u8> c(cipher.begin() + 8 * i, cipher.begin() + 8 * i + 8);
    EXPECT_EQ(Ecb(KIV_XECRYPT_ENTRY(XeCryptDesEcb), record, p, true), c);
    EXPECT_EQ(Ecb(KIV_XECRYPT_ENTRY(XeCryptDesEcb), record, c, false), std::vector<u8>(p.begin(), p.end()));
  }
  std::mt19937 random(46);
  for (int round = 0; round < 50; ++round) {
    DES_cblock k, block, expected;
    RandomKey(random, k);
    RandomKey(random, block);
    DES_key_schedule schedule;
    DES_set_key_unchecked(&k, &schedule);
    DES_ecb_encrypt(&block, &expected, &schedule, round % 2 ? DES_ENCRYPT : DES_DECRYPT);
    EXPECT_EQ(Ecb(KIV_XECRYPT_ENTRY(XeCryptDesEcb), DesRecord(k), block, round % 2),
              std::vector<u8>(expected, expected + 8));
  }
}

TEST_F(DesExportsTest, SetIgnoredBitsChangeNothing) {
  const DES_cblock key = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  const u32 record = DesRecord(key);
  const auto block = PatternBytes(8, 5);
  // Taken before the loop, because the loop alters the record in place, setting the 16 bits per
  // round key that the schedule leaves 0.
  const auto expected = Ecb(KIV_XECRYPT_ENTRY(XeCryptDesEcb), record, block, true);
  for (int r = 0; r < 16; ++r) {
    Store32(record + 8 * r, Load32(record + 8 * r) | 0x03030303u);
    Store32(record + 8 * r + 4, Load32(record + 8 * r + 4) | 0x30303030u);
  }
  EXPECT_EQ(Ecb(KIV_XECRYPT_ENTRY(XeCryptDesEcb), record, block, true), expected);
}

TEST_F(DesExportsTest, TripleDesEqualsSp80067AndOpenSsl) {
  const DES_cblock k1 = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const DES_cblock k2 = {0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01};
  const DES_cblock k3 = {0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
  const u32 record = Des3Record(k1, k2, k3);
  const auto plain = Bytes("The qufck brown fox jump");  // sic: the publication's own example text
  const auto cipher = Hex("a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900");
  for (int i = 0; i < 3; ++i) {
    const auto p = plain.subspan(8 * i, 8);
    const std::vector<u8> c(cipher.begin() + 8 * i, cipher.begin() + 8 * i + 8);
    EXPECT_EQ(Ecb(KIV_XECRYPT_ENTRY(XeCryptDes3Ecb), record, p, true), c);
    EXPECT_EQ(Ecb(KIV_XECRYPT_ENTRY(XeCryptDes3Ecb), record, c, false), std::vector<u8>(p.begin(), p.end()));
  }
  // Three equal keys are single DES.
  const auto block = PatternBytes(8, 6);
  // Triple DES encrypts, decrypts and encrypts again, so with one key the middle step undoes the
  // first and a single encryption remains.
  EXPECT_EQ(Ecb(KIV_XECRYPT_ENTRY(XeCryptDes3Ecb), Des3Record(k2, k2, k2), block, true),
            Ecb(KIV_XECRYPT_ENTRY(XeCryptDesEcb), DesRecord(k2), block, true));
  std::mt19937 random(67);
  for (int round = 0; round < 20; ++round) {
    DES_cblock a, b, c, in, expected;
    RandomKey(random, a);
    RandomKey(random, b);
    RandomKey(random, c);
    RandomKey(random, in);
    DES_key_schedule sa, sb, sc;
    DES_set_key_unchecked(&a, &sa);
    DES_set_key_unchecked(&b, &sb);
    DES_set_key_unchecked(&c, &sc);
    DES_ecb3_encrypt(&in, &expected, &sa, &sb, &sc, round % 2 ? DES_ENCRYPT : DES_DECRYPT);
    EXPECT_EQ(Ecb(KIV_XECRYPT_ENTRY(XeCryptDes3Ecb), Des3Record(a, b, c), in, round % 2),
              std::vector<u8>(expected, expected + 8));
  }
}

TEST_F(DesExportsTest, CbcEqualsFips81AndOpenSslForEveryOverlap) {
  const DES_cblock key = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const u32 record = DesRecord(key);
  const u32 feed = Place(Hex("1234567890abcdef"));
  const u32 in = Place(Bytes("Now is the time for all "));
  const u32 out = Alloc(24);
  Call(KIV_XECRYPT_ENTRY(XeCryptDesCbc), {record, in, 24, out, feed, 1});
  EXPECT_EQ(Read(out, 24), Hex("e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"));
  // The feed is both input and output: after the call it holds the last 8 ciphertext bytes, ready
  // for a further call to continue the chain.
  EXPECT_EQ(Read(feed, 8), Hex("683788499a7c05f6"));

  const DES_cblock k2 = {0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01};
  const DES_cblock k3 = {0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
  DES_key_schedule s1, s2, s3;
  DES_set_key_unchecked(const_cast<DES_cblock*>(&key), &s1);
  DES_set_key_unchecked(const_cast<DES_cblock*>(&k2), &s2);
  DES_set_key_unchecked(const_cast<DES_cblock*>(&k3), &s3);
  const u32 record3 = Des3Record(key, k2, k3);
  const auto iv = PatternBytes(8, 11);
  const auto data = PatternBytes(64, 12);
  // Output relative to input, in bytes: separate, in place, behind, and ahead (partly overlapping).
  for (bool triple : {false, true}) {
    for (int encrypt : {1, 0}) {
      std::vector<u8> expected(64);
      DES_cblock ivec;
      // OpenSSL advances the vector it is given, so each run starts from a fresh copy of iv, and
      // afterwards ivec serves as the expected feed. That is why DES_ncbc_encrypt is used here:
      // DES_cbc_encrypt leaves the vector unchanged.
      std::memcpy(ivec, iv.data(), 8);
      if (triple) {
        DES_ede3_cbc_encrypt(data.data(), expected.data(), 64, &s1, &s2, &s3, &ivec, encrypt);
      } else {
        DES_ncbc_encrypt(data.data(), expected.data(), 64, &s1, &ivec, encrypt);
      }
      // When encrypting at shift 8, a plain forward loop would overwrite the second input block
      // with the first ciphertext before reading it. At shift 61 the output covers just the last 3
      // of the 64 data bytes.
      for (int shift : {1000, 0, -3, -8, 3, 8, 61}) {
        SCOPED_TRACE(::testing::Message() << (triple ? "3DES" : "DES") << " encrypt " << encrypt << " shift " << shift);
        const u32 region = Alloc(2000, 0xEE);
        const u32 input = region + 100;
        Write(input, data);
        // A negative shift wraps in unsigned arithmetic and still lands below input. The 100 bytes
        // in front leave room for -8.
        const u32 output = input + shift;
        const u32 feed_address = Place(iv);
        Call(triple ? KIV_XECRYPT_ENTRY(XeCryptDes3Cbc) : KIV_XECRYPT_ENTRY(XeCryptDesCbc),
             {triple ? record3 : record, input, 64 + 7, output, feed_address, static_cast<u64>(encrypt)});
        EXPECT_EQ(Read(output, 64), expected);
        EXPECT_EQ(Read(feed_address, 8), std::vector<u8>(ivec, ivec + 8)) << "the feed is the last ciphertext";
        // Checked only for the separate buffers, since with an overlap input data may lie there:
        // at shift -8, output + 64 is input + 56.
        if (shift == 1000) {
          EXPECT_EQ(Read(output + 64, 8), std::vector<u8>(8, 0xEE)) << "the partial block is not written";
        }
      }
    }
  }
}

TEST_F(DesExportsTest, CbcLengthsBelowAndBetweenBlocks) {
  const DES_cblock key = {0x0E, 0x32, 0x92, 0x32, 0xEA, 0x6D, 0x0D, 0x73};
  const u32 record = DesRecord(key);
  const auto iv = PatternBytes(8, 13);
  const u32 feed = Place(iv);
  const u32 in = Place(PatternBytes(24, 14));
  const u32 out = Alloc(24, 0xEE);
  // Less than one block leaves the output and the feed alone, so the next call still starts from
  // iv. Its 20 bytes make two blocks, and nothing is written for the 4 left over.
  Call(KIV_XECRYPT_ENTRY(XeCryptDesCbc), {record, in, 7, out, feed, 1});
  EXPECT_EQ(Read(out, 24), std::vector<u8>(24, 0xEE));
  EXPECT_EQ(Read(feed, 8), iv);
  Call(KIV_XECRYPT_ENTRY(XeCryptDesCbc), {record, in, 20, out, feed, 1});
  EXPECT_EQ(Read(out + 16, 8), std::vector<u8>(8, 0xEE));
  EXPECT_EQ(Read(feed, 8), Read(out + 8, 8)) << "the second ciphertext block";
}

TEST_F(DesExportsTest, ParityOfEveryByteEqualsOpenSsl) {
  std::vector<u8> all(256), expected(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<u8>(i);
  for (int i = 0; i < 256; i += 8) {
    DES_cblock block;
    std::memcpy(block, all.data() + i, 8);
    DES_set_odd_parity(&block);
    std::memcpy(expected.data() + i, block, 8);
  }
  const u32 in = Place(all);
  const u32 out = Alloc(256);
  Call(KIV_XECRYPT_ENTRY(XeCryptDesParity), {in, 256, out});
  EXPECT_EQ(Read(out, 256), expected);
  // These fixed values check the reference itself. Bit 0 is set or cleared to make the number of
  // set bits odd: 0x03 has one set bit above bit 0, so bit 0 is cleared and the result is 0x02,
  // while 0x00 becomes 0x01.
  EXPECT_EQ(expected[0x00], 0x01);
  EXPECT_EQ(expected[0x01], 0x01);
  EXPECT_EQ(expected[0xFF], 0xFE);
  EXPECT_EQ(expected[0x03], 0x02);
  // Overlapping in both directions, as memmove would copy.
  for (int shift : {0, 5, -5}) {
    const u32 region = Alloc(400);
    // At shift 5 a forward byte loop would overwrite input bytes before reading them, and at -5 a
    // backward loop would do the same.
    Write(region + 50, all);
    Call(KIV_XECRYPT_ENTRY(XeCryptDesParity), {region + 50, 256, region + 50 + shift});
    EXPECT_EQ(Read(region + 50 + shift, 256), expected) << shift;
  }
  const u32 untouched = Alloc(8, 0x42);
  Call(KIV_XECRYPT_ENTRY(XeCryptDesParity), {in, 0, untouched});
  EXPECT_EQ(Read(untouched, 8), std::vector<u8>(8, 0x42));
}

}  // namespace
}  // namespace kiv::test
