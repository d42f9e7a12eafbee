// The guest hash records against OpenSSL's own state structures: chaining words, counts and
// pending bytes after the console's sequences, and counts the title set by hand against a model of
// the console's count rules (OpenSSL's state with the count the console keeps).
#include "openssl_oracle.h"
#include <openssl/sha.h>

#include <cstring>

#include "hash_cases.h"

namespace kiv::test {
namespace {

class HashRecordsTest : public XeCryptFixture {};

TEST_F(HashRecordsTest, Sha1RecordAfterSeventyBytesEqualsShaCtx) {
  const auto message = PatternBytes(70, 1);
  const u32 record = Alloc(88, 0x5A);
  Call(KIV_XECRYPT_ENTRY(XeCryptShaInit), {record});
  const u32 input = Place(message);
  Call(KIV_XECRYPT_ENTRY(XeCryptShaUpdate), {record, input, 60});
  Call(KIV_XECRYPT_ENTRY(XeCryptShaUpdate), {record, input + 60, 10});

  SHA_CTX oracle;
  SHA1_Init(&oracle);
  SHA1_Update(&oracle, message.data(), message.size());
  const u32 h[5] = {oracle.h0, oracle.h1, oracle.h2, oracle.h3, oracle.h4};
  EXPECT_EQ(Load32(record), 70u);
  for (u32 i = 0; i < 5; ++i) EXPECT_EQ(Load32(record + 4 + 4 * i), h[i]) << "h" << i;
  EXPECT_EQ(oracle.num, 6u);
  EXPECT_EQ(0, std::memcmp(Host(record + 24), oracle.data, 6));
}

TEST_F(HashRecordsTest, Sha1FinalLeavesThePaddedCountAndTheFinalWords) {
  const u32 record = Alloc(88, 0x5A);
  Call(KIV_XECRYPT_ENTRY(XeCryptShaInit), {record});
  Call(KIV_XECRYPT_ENTRY(XeCryptShaUpdate), {record, PlaceString("abc"), 3});
  const auto buffer_before = Read(record + 24, 64);
  const u32 digest = Alloc(20);
  Call(KIV_XECRYPT_ENTRY(XeCryptShaFinal), {record, digest, 20});
  EXPECT_EQ(Load32(record), 64u);
  for (u32 i = 0; i < 5; ++i) EXPECT_EQ(Load32(record + 4 + 4 * i), Load32(digest + 4 * i));
  EXPECT_EQ(Read(record + 24, 64), buffer_before) << "a count on a block boundary stores no buffer byte";
}

TEST_F(HashRecordsTest, Sha1HandSetCountFollowsTheConsoleLengthField) {
  // A title's record at 2^29 - 3 bytes: the length field carries the low 32 bits of the bit count.
  const u32 start = (1u << 29) - 3;
  const auto pending = PatternBytes(64, 2);
  const auto tail = PatternBytes(10, 3);
  const u32 record = Alloc(88);
  Store32(record, start);
  const u32 h[5] = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210, 0xF0E1D2C3};
  for (u32 i = 0; i < 5; ++i) Store32(record + 4 + 4 * i, h[i]);
  Write(record + 24, pending);
  Call(KIV_XECRYPT_ENTRY(XeCryptShaUpdate), {record, Place(tail), 10});
  const u32 digest = Alloc(20);
  Call(KIV_XECRYPT_ENTRY(XeCryptShaFinal), {record, digest, 20});

  SHA_CTX model;
  SHA1_Init(&model);
  model.h0 = h[0], model.h1 = h[1], model.h2 = h[2], model.h3 = h[3], model.h4 = h[4];
  model.Nl = start * 8u;
  model.Nh = 0;
  model.num = start % 64;
  std::memcpy(model.data, pending.data(), model.num);
  SHA1_Update(&model, tail.data(), tail.size());
  model.Nh = 0;  // the console keeps a 32-bit byte count
  u8 expected[20];
  SHA1_Final(expected, &model);
  EXPECT_EQ(Read(digest, 20), std::vector<u8>(expected, expected + 20));
  EXPECT_EQ(Load32(record), (1u << 29) + 64) << "2^29 + 7 bytes padded to the block boundary";
}

}  // namespace
}  // namespace kiv::test
