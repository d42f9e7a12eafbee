// The guest hash records against OpenSSL's own state structures: chaining words, counts and
// pending bytes after the console's sequences, and counts the title set by hand against a model of
// the console's count rules (OpenSSL's state with the count the console keeps).
#include "openssl_oracle.h"
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstring>

#include "base/endian.h"
#include "hash_cases.h"

namespace kiv::test {
namespace {

// Compares guest records with OpenSSL's structures field by field, at fixed offsets. The 32-bit
// byte count is at 0; the chaining words start at 4, or at 8 in the SHA-512 record; the pending
// bytes follow them, at 24 for SHA-1, 36 for SHA-256 and 72 for SHA-512. One group of tests feeds
// the same message to both sides. The hand-set tests write a count near its limit straight into
// the record, give the OpenSSL state the same words and pending bytes, run Update and Final on
// both, and correct the model's bit count between the two calls.
class HashRecordsTest : public XeCryptFixture {};

TEST_F(HashRecordsTest, Sha1RecordAfterSeventyBytesEqualsShaCtx) {
  const auto message = PatternBytes(70, 1);
  const u32 record = Alloc(88, 0x5A);
  Call(KIV_XECRYPT_ENTRY(XeCryptShaInit), {record});
  const u32 input = Place(message);
  // 60 bytes stay pending; the next 10 complete the block with 4 and leave 6, so the second call
  // has to join buffered and new bytes.
  Call(KIV_XECRYPT_ENTRY(XeCryptShaUpdate), {record, input, 60});
  Call(KIV_XECRYPT_ENTRY(XeCryptShaUpdate), {record, input + 60, 10});

  SHA_CTX oracle;
  SHA1_Init(&oracle);
  SHA1_Update(&oracle, message.data(), message.size());
  const u32 h[5] = {oracle.h0, oracle.h1, oracle.h2, oracle.h3, oracle.h4};
  EXPECT_EQ(Load32(record), 70u);
  for (u32 i = 0; i < 5; ++i) EXPECT_EQ(Load32(record + 4 + 4 * i), h[i]) << "h" << i;
  EXPECT_EQ(oracle.num, 6u);
  // OpenSSL declares data as words but keeps pending bytes there in message order, so a plain
  // memory comparison works on any host.
  EXPECT_EQ(0, std::memcmp(Host(record + 24), oracle.data, 6));
}

TEST_F(HashRecordsTest, Sha1FinalLeavesThePaddedCountAndTheFinalWords) {
  const u32 record = Alloc(88, 0x5A);
  Call(KIV_XECRYPT_ENTRY(XeCryptShaInit), {record});
  Call(KIV_XECRYPT_ENTRY(XeCryptShaUpdate), {record, PlaceString("abc"), 3});
  // Taken after Update and before Final, so it holds "abc" followed by the fill.
  const auto buffer_before = Read(record + 24, 64);
  const u32 digest = Alloc(20);
  Call(KIV_XECRYPT_ENTRY(XeCryptShaFinal), {record, digest, 20});
  // The padding is counted as if it were message: 3 bytes, the 0x80, 52 zeros and the 8-byte
  // length make 64.
  EXPECT_EQ(Load32(record), 64u);
  for (u32 i = 0; i < 5; ++i) EXPECT_EQ(Load32(record + 4 + 4 * i), Load32(digest + 4 * i));
  EXPECT_EQ(Read(record + 24, 64), buffer_before) << "a count on a block boundary stores no buffer byte";
}

TEST_F(HashRecordsTest, Sha1HandSetCountFollowsTheConsoleLengthField) {
  // A title's record at 2^29 - 3 bytes: the length field carries the low 32 bits of the bit count.
  const u32 start = (1u << 29) - 3;
  // start mod 64 is 61, so only the first 61 of these bytes count as pending. Of the 10 tail
  // bytes, 3 complete the block and 7 remain.
  const auto pending = PatternBytes(64, 2);
  const auto tail = PatternBytes(10, 3);
  const u32 record = Alloc(88);
  // No Init here: the count, the words and the buffer are all set by hand, and Update must accept
  // them as they stand.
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
  // OpenSSL counts bits, and start * 8 is 2^32 - 24, which still fits in the low word.
  model.Nl = start * 8u;
  model.Nh = 0;
  model.num = start % 64;
  std::memcpy(model.data, pending.data(), model.num);
  SHA1_Update(&model, tail.data(), tail.size());
  // The 80 bits of the tail carried into Nh and left Nl at 56. Clearing Nh drops that carry, so
  // SHA1_Final writes the length 56, the low 32 bits of (2^29 + 7) * 8.
  model.Nh = 0;  // the console keeps a 32-bit byte count
  u8 expected[20];
  SHA1_Final(expected, &model);
  EXPECT_EQ(Read(digest, 20), std::vector<u8>(expected, expected + 20));
  // The byte count itself does not wrap at 2^29, unlike the one in the SHA-256 record; only the
  // length field loses its high bits.
  EXPECT_EQ(Load32(record), (1u << 29) + 64) << "2^29 + 7 bytes padded to the block boundary";
}

TEST_F(HashRecordsTest, Sha256RecordAfterSixtyThenTenBytesEqualsSha256Ctx) {
  const auto message = PatternBytes(70, 5);
  const u32 record = Alloc(100, 0x5A);
  Call(KIV_XECRYPT_ENTRY(XeCryptSha256Init), {record});
  const u32 input = Place(message);
  Call(KIV_XECRYPT_ENTRY(XeCryptSha256Update), {record, input, 60});
  EXPECT_EQ(Load32(record), 60u);
  // Less than a block has arrived, so all 60 bytes must sit in the buffer, in message order.
  EXPECT_EQ(Read(record + 36, 60), std::vector<u8>(message.begin(), message.begin() + 60));
  Call(KIV_XECRYPT_ENTRY(XeCryptSha256Update), {record, input + 60, 10});

  SHA256_CTX oracle;
  SHA256_Init(&oracle);
  SHA256_Update(&oracle, message.data(), message.size());
  EXPECT_EQ(Load32(record), 70u);
  for (u32 i = 0; i < 8; ++i) EXPECT_EQ(Load32(record + 4 + 4 * i), oracle.h[i]) << "h" << i;
  EXPECT_EQ(Read(record + 36, 6), std::vector<u8>(message.begin() + 64, message.end()));
  // Offset 42 is the buffer's position 6. Positions 6 to 59 still hold the first Update's bytes,
  // because the 6 new pending bytes overwrite only the start. Positions 60 to 63 are not compared.
  EXPECT_EQ(Read(record + 42, 54), std::vector<u8>(message.begin() + 6, message.begin() + 60))
      << "the earlier bytes of the buffer stay";
}

TEST_F(HashRecordsTest, Sha2FinalsKeepTheMessageCountAndThePendingBytes) {
  const u32 record = Alloc(100, 0x5A);
  Call(KIV_XECRYPT_ENTRY(XeCryptSha256Init), {record});
  Call(KIV_XECRYPT_ENTRY(XeCryptSha256Update), {record, PlaceString("abc"), 3});
  const u32 digest = Alloc(32);
  Call(KIV_XECRYPT_ENTRY(XeCryptSha256Final), {record, digest, 32});
  // SHA-1's Final leaves 64 here after the same message; this one leaves the message length, so
  // its padding is not counted.
  EXPECT_EQ(Load32(record), 3u);
  EXPECT_EQ(Read(record + 36, 3), (std::vector<u8>{'a', 'b', 'c'}));
  // The fill from offset 39 to the record's end shows that neither the 0x80 nor the length field
  // was put into the record's buffer.
  EXPECT_EQ(Read(record + 39, 61), std::vector<u8>(61, 0x5A));
  // The chaining words do change: after Final they hold the digest, so the record cannot go on
  // with the message.
  for (u32 i = 0; i < 8; ++i) EXPECT_EQ(Load32(record + 4 + 4 * i), Load32(digest + 4 * i));

  const u32 record512 = Alloc(200, 0x5A);
  Call(KIV_XECRYPT_ENTRY(XeCryptSha512Init), {record512});
  Call(KIV_XECRYPT_ENTRY(XeCryptSha512Update), {record512, PlaceString("abc"), 3});
  Call(KIV_XECRYPT_ENTRY(XeCryptSha512Final), {record512, Alloc(64), 64});
  EXPECT_EQ(Load32(record512), 3u);
  EXPECT_EQ(Read(record512 + 4, 4), std::vector<u8>(4, 0x5A)) << "bytes 4 to 7 are never written";
  EXPECT_EQ(Read(record512 + 72, 3), (std::vector<u8>{'a', 'b', 'c'}));
}

TEST_F(HashRecordsTest, Sha512RecordEqualsSha512CtxAndSha384UpdateContinuesIt) {
  const auto message = PatternBytes(300, 6);
  const u32 record = Alloc(200, 0x5A);
  Call(KIV_XECRYPT_ENTRY(XeCryptSha512Init), {record});
  const u32 input = Place(message);
  // 100 bytes stay pending. The next 200 complete that block with 28, fill one more block of 128
  // and leave 44, which are the message bytes from 256 on checked below.
  Call(KIV_XECRYPT_ENTRY(XeCryptSha512Update), {record, input, 100});
  // SHA-384's update is SHA-512's: a SHA-512 record continues as SHA-512.
  Call(KIV_XECRYPT_ENTRY(XeCryptSha384Update), {record, input + 100, 200});

  SHA512_CTX oracle;
  SHA512_Init(&oracle);
  SHA512_Update(&oracle, message.data(), message.size());
  EXPECT_EQ(Load32(record), 300u);
  for (u32 i = 0; i < 8; ++i) EXPECT_EQ(Load64(record + 8 + 8 * i), oracle.h[i]) << "h" << i;
  EXPECT_EQ(Read(record + 72, 44), std::vector<u8>(message.begin() + 256, message.end()));
  const u32 digest = Alloc(64);
  Call(KIV_XECRYPT_ENTRY(XeCryptSha512Final), {record, digest, 64});
  EXPECT_EQ(Read(digest, 64), EvpDigest(EVP_sha512(), message));
}

TEST_F(HashRecordsTest, Md5RecordHoldsTheDigestInBigEndianWords) {
  // The sizes sit on both sides of the padding limits: 55 + 1 + 8 is exactly 64, 56 needs a second
  // block, 119 + 1 + 8 is exactly 128, and 120 needs a third.
  for (u32 size : {3u, 55u, 56u, 119u, 120u}) {
    SCOPED_TRACE(size);
    const auto message = PatternBytes(size, size);
    const u32 record = Alloc(84, 0x5A);
    Call(KIV_XECRYPT_ENTRY(XeCryptMd5Init), {record});
    Call(KIV_XECRYPT_ENTRY(XeCryptMd5Update), {record, Place(message), size});

    MD5_CTX oracle;
    MD5_Init(&oracle);
    MD5_Update(&oracle, message.data(), message.size());
    // A and D are the first and last of the four words, at 4 and 4 + 3 * 4. All four are covered
    // by the byte loop after Final.
    EXPECT_EQ(Load32(record + 4), oracle.A);
    EXPECT_EQ(Load32(record + 16), oracle.D);

    const u32 digest = Alloc(32, 0xEE);
    Call(KIV_XECRYPT_ENTRY(XeCryptMd5Final), {record, digest, 32});
    const auto expected = EvpDigest(EVP_md5(), message);
    EXPECT_EQ(Read(digest, 16), expected);
    EXPECT_EQ(Read(digest + 16, 16), std::vector<u8>(16, 0xEE));
    EXPECT_EQ(Load32(record), size <= 55 ? 64u : size <= 119 ? 128u : 192u) << "the padded count";
    // The index reverses each group of four bytes, since MD5's digest is little-endian by word and
    // the record's words are big-endian: i = 5 compares with expected[4 + 3 - 1], which is byte 6.
    for (u32 i = 0; i < 16; ++i) EXPECT_EQ(*Host(record + 4 + i), expected[(i & ~3u) + 3 - (i & 3)]) << i;
  }
  // A digest length of 0 must leave the output buffer as it was.
  const u32 record = Alloc(84);
  Call(KIV_XECRYPT_ENTRY(XeCryptMd5Init), {record});
  const u32 digest = Alloc(16, 0xEE);
  Call(KIV_XECRYPT_ENTRY(XeCryptMd5Final), {record, digest, 0});
  EXPECT_EQ(Read(digest, 16), std::vector<u8>(16, 0xEE));
}

// The console's counts set by hand: OpenSSL's state with the count the console keeps is the model.
TEST_F(HashRecordsTest, Sha256HandSetCountWrapsItsBitCount) {
  const u32 start = (1u << 29) - 3;
  const auto pending = PatternBytes(64, 7);
  const auto tail = PatternBytes(10, 8);
  const u32 h[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The second base makes the count 2^30 - 3, which has the same remainder modulo 2^29, so both
  // rounds expect the same stored count and the same digest.
  for (u32 base : {0u, 1u << 29}) {
    SCOPED_TRACE(base);
    const u32 record = Alloc(100);
    Store32(record, base + start);  // 2^29 or more is taken modulo 2^29
    for (u32 i = 0; i < 8; ++i) Store32(record + 4 + 4 * i, h[i]);
    Write(record + 36, pending);
    Call(KIV_XECRYPT_ENTRY(XeCryptSha256Update), {record, Place(tail), 10});
    EXPECT_EQ(Load32(record), 7u) << "(2^29 + 7) bytes stored modulo 2^29";
    const u32 digest = Alloc(32);
    Call(KIV_XECRYPT_ENTRY(XeCryptSha256Final), {record, digest, 32});

    SHA256_CTX model;
    SHA256_Init(&model);
    std::memcpy(model.h, h, sizeof(h));
    model.Nl = start * 8u;
    model.Nh = 0;
    // 61 pending bytes, as in the SHA-1 case: 3 tail bytes complete the block and 7 remain.
    model.num = start % 64;
    std::memcpy(model.data, pending.data(), model.num);
    SHA256_Update(&model, tail.data(), tail.size());
    // Without this, the carry from the tail would put a 1 in the upper length word; with it, the
    // length is 7 * 8 = 56 bits.
    model.Nh = 0;  // a 32-bit bit count
    u8 expected[32];
    SHA256_Final(expected, &model);
    EXPECT_EQ(Read(digest, 32), std::vector<u8>(expected, expected + 32));
  }
}

TEST_F(HashRecordsTest, Sha512HandSetCountKeepsThirtyTwoBitsOfBytes) {
  // This is 2^32 - 16, and its remainder modulo 128 is 112. The 32 tail bytes complete the block
  // with 16 and leave 16, while the count wraps to 0x10.
  const u32 start = 0xFFFFFFF0;
  const auto pending = PatternBytes(128, 9);
  const auto tail = PatternBytes(32, 10);
  const u32 record = Alloc(200);
  Store32(record, start);
  for (u32 i = 0; i < 8; ++i) StoreBE<u64>(Host(record + 8 + 8 * i), 0x0101010101010101ull * (i + 1));
  Write(record + 72, pending);
  Call(KIV_XECRYPT_ENTRY(XeCryptSha512Update), {record, Place(tail), 32});
  EXPECT_EQ(Load32(record), 0x10u);
  // Saved now because Final overwrites the chaining words, and the model is compared in its state
  // after Update.
  const auto words_after_update = Read(record + 8, 64);
  const u32 digest = Alloc(64);
  Call(KIV_XECRYPT_ENTRY(XeCryptSha512Final), {record, digest, 64});

  SHA512_CTX model;
  SHA512_Init(&model);
  for (u32 i = 0; i < 8; ++i) model.h[i] = 0x0101010101010101ull * (i + 1);
  // Widened before the multiplication, which in 32 bits would lose the top three bits.
  model.Nl = u64{start} * 8;
  model.Nh = 0;
  model.num = start % 128;
  std::memcpy(model.u.p, pending.data(), model.num);
  SHA512_Update(&model, tail.data(), tail.size());
  for (u32 i = 0; i < 8; ++i) EXPECT_EQ(LoadBE<u64>(words_after_update.data() + 8 * i), model.h[i]);
  // The Final sees the count the record kept: 0x10 bytes.
  model.Nl = 0x10 * 8;
  // model.num is already 16 and agrees with the wrapped count, so the padding falls in the same
  // place on both sides and only the length field needed changing.
  u8 expected[64];
  SHA512_Final(expected, &model);
  EXPECT_EQ(Read(digest, 64), std::vector<u8>(expected, expected + 64));
}

}  // namespace
}  // namespace kiv::test
