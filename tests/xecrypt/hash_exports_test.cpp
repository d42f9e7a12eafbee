// The hash exports against OpenSSL: standard messages, splits over Update calls and over the
// one-shot's three spans, digest lengths, and the record's own rules (what Init, Update and Final
// write, and what they leave alone).
#include <random>
#include <string>

#include "hash_cases.h"

namespace kiv::test {
namespace {

// Runs each entry of HashCases() through guest calls and compares the bytes left in guest memory
// with EvpDigest of the same message. HashInPieces takes the route over a record, with Init first,
// then Updates, then Final, while OneShot hands the message over as three address and length
// pairs. The tests on lengths and record contents make their own calls and fill the memory with
// 0xEE or 0x5A beforehand, so a byte that an export left alone can be told from one it wrote.
class HashExportsTest : public XeCryptFixture {
 protected:
  // Init, one Update per piece, Final into a 100-byte buffer; returns the digest bytes.
  std::vector<u8> HashInPieces(const HashCase& hash, std::span<const u8> message, const std::vector<size_t>& cuts) {
    const u32 record = Alloc(hash.record_size);
    Call(hash.init, {record});
    const u32 input = Place(message);
    size_t start = 0;
    // Cuts are absolute offsets in ascending order: {2, 2, 5} on 8 bytes gives Updates of 2, 0 and
    // 3 bytes, then 3 below. A descending pair would make cut - start wrap to a huge length.
    for (size_t cut : cuts) {
      Call(hash.update, {record, input + start, cut - start});
      start = cut;
    }
    // Runs even when nothing is left, so an empty message without cuts still makes one Update of
    // length 0.
    Call(hash.update, {record, input + start, message.size() - start});
    const u32 digest = Alloc(100, 0xEE);
    Call(hash.final, {record, digest, 100});
    return Read(digest, hash.digest_size);
  }

  std::vector<u8> OneShot(const HashCase& hash, std::span<const u8> message, size_t cut1, size_t cut2) {
    const u32 input = Place(message);
    const u32 digest = Alloc(100, 0xEE);
    // The spans are [0, cut1), [cut1, cut2) and [cut2, size), so cut1 <= cut2 <= size must hold.
    // With both cuts 0, the whole message travels in the third span.
    Call(hash.one_shot, {input, cut1, input + cut1, cut2 - cut1, input + cut2, message.size() - cut2, digest, 100});
    return Read(digest, hash.digest_size);
  }
};

TEST_F(HashExportsTest, StandardMessagesEqualOpenSsl) {
  // The 56-byte message leaves no room in a 64-byte block for the 0x80 and the 8-byte length, so
  // the padding spills into a second block; the 112-byte one does the same to a 128-byte block
  // with its 16-byte length.
  const std::string messages[] = {
      "",
      "abc",
      "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
      "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
      "nopqrstu",
      // RFC 1321's suite
      "a",
      "message digest",
      "abcdefghijklmnopqrstuvwxyz",
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
      "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
      std::string(1000000, 'a'),
  };
  for (const HashCase& hash : HashCases()) {
    for (const std::string& message : messages) {
      SCOPED_TRACE(std::string(hash.name) + " of " + std::to_string(message.size()) + " bytes");
      const auto expected = EvpDigest(hash.md(), Bytes(message));
      EXPECT_EQ(HashInPieces(hash, Bytes(message), {}), expected);
      EXPECT_EQ(OneShot(hash, Bytes(message), 0, 0), expected);
    }
  }
}

TEST_F(HashExportsTest, RandomSplitsGiveTheSameDigest) {
  // The fixed seed repeats the same sizes and cuts on each run, so a failing round can be
  // reproduced.
  std::mt19937 random(25);
  for (const HashCase& hash : HashCases()) {
    for (int round = 0; round < 20; ++round) {
      const size_t size = random() % 700;
      const auto message = PatternBytes(size, static_cast<u32>(round));
      SCOPED_TRACE(std::string(hash.name) + " of " + std::to_string(size) + " bytes, round " + std::to_string(round));
      std::vector<size_t> cuts;
      // The modulus is size + 1 so that a cut may fall on the very end, which leaves the last
      // Update empty.
      for (int i = 0; i < 6; ++i) cuts.push_back(size ? random() % (size + 1) : 0);
      // Both helpers subtract neighbouring cuts and need them ascending.
      std::sort(cuts.begin(), cuts.end());
      const auto expected = EvpDigest(hash.md(), message);
      EXPECT_EQ(HashInPieces(hash, message, cuts), expected);
      EXPECT_EQ(OneShot(hash, message, cuts[1], cuts[4]), expected);
    }
  }
}

TEST_F(HashExportsTest, DigestLengthCutsTheDigestAndLeavesTheRest) {
  for (const HashCase& hash : HashCases()) {
    SCOPED_TRACE(hash.name);
    const auto expected = EvpDigest(hash.md(), Bytes("abc"));
    const u32 input = PlaceString("abc");
    // For a 20-byte digest these lengths write 0, 10 and 20 bytes: nothing, a cut digest, and a
    // whole one that does not run on to the requested 100.
    for (u32 length : {0u, 10u, 100u}) {
      const u32 written = std::min(length, hash.digest_size);
      const u32 digest = Alloc(100, 0xEE);
      Call(hash.one_shot, {input, 3, 0, 0, 0, 0, digest, length});
      std::vector<u8> want(expected.begin(), expected.begin() + written);
      // The expected image covers the whole buffer, so a write past the permitted length fails the
      // comparison too.
      want.resize(100, 0xEE);
      EXPECT_EQ(Read(digest, 100), want) << "one-shot, length " << length;

      const u32 record = Alloc(hash.record_size);
      Call(hash.init, {record});
      Call(hash.update, {record, input, 3});
      const u32 final_digest = Alloc(100, 0xEE);
      Call(hash.final, {record, final_digest, length});
      EXPECT_EQ(Read(final_digest, 100), want) << "final, length " << length;
    }
  }
}

TEST_F(HashExportsTest, OneShotSkipsEmptySpansAndSpansAtAddressZero) {
  for (const HashCase& hash : HashCases()) {
    SCOPED_TRACE(hash.name);
    const auto empty = EvpDigest(hash.md(), {});
    const u32 digest = Alloc(100);
    // The lengths are 5 but the addresses are 0, and the result must still be the digest of the
    // empty message.
    Call(hash.one_shot, {0, 5, 0, 5, 0, 5, digest, 100});
    EXPECT_EQ(Read(digest, hash.digest_size), empty);
    const u32 input = PlaceString("abcde");
    const u32 digest2 = Alloc(100);
    // The opposite case: a real address with length 0, where none of "abcde" may enter the digest.
    Call(hash.one_shot, {input, 0, input, 0, input, 0, digest2, 100});
    EXPECT_EQ(Read(digest2, hash.digest_size), empty);
  }
}

TEST_F(HashExportsTest, InitWritesCountAndChainingWordsOnly) {
  for (const HashCase& hash : HashCases()) {
    SCOPED_TRACE(hash.name);
    const u32 record = Alloc(hash.record_size, 0x5A);
    Call(hash.init, {record});
    const auto bytes = Read(record, hash.record_size);
    EXPECT_EQ(Load32(record), 0u);
    // In the 200-byte records the count fills bytes 0 to 3 and the 64-bit words begin at byte 8,
    // which leaves a gap of four bytes.
    if (hash.record_size == 200) {
      for (u32 i = 4; i < 8; ++i) EXPECT_EQ(bytes[i], 0x5A) << "reserved byte " << i;
    }
    // ASSERT stops at the first wrong byte instead of reporting a whole buffer of them.
    for (u32 i = hash.buffer_offset; i < hash.record_size; ++i) ASSERT_EQ(bytes[i], 0x5A) << "buffer byte " << i;
  }
}

TEST_F(HashExportsTest, UpdateStoresOnlyThePendingBytes) {
  for (const HashCase& hash : HashCases()) {
    SCOPED_TRACE(hash.name);
    // One full block and 6 bytes over: the block goes into the chaining words and the 6 bytes stay
    // pending.
    const auto message = PatternBytes(hash.block_size + 6, 7);
    const u32 record = Alloc(hash.record_size, 0x5A);
    Call(hash.init, {record});
    const u32 input = Place(message);
    if (hash.record_size == 200) Store32(record + 4, 0xFFFFFFFF);  // ignored by Update
    Call(hash.update, {record, input, message.size()});
    EXPECT_EQ(Load32(record), message.size());
    if (hash.record_size == 200) {
      EXPECT_EQ(Load32(record + 4), 0xFFFFFFFFu);
    }
    const auto buffer = Read(record + hash.buffer_offset, hash.block_size);
    for (u32 i = 0; i < 6; ++i) EXPECT_EQ(buffer[i], message[hash.block_size + i]) << "pending byte " << i;
    // The full block must be hashed without passing through the record's buffer, or message bytes
    // would replace the fill from position 6 on.
    for (u32 i = 6; i < hash.block_size; ++i) ASSERT_EQ(buffer[i], 0x5A) << "stale byte " << i;
  }
}

}  // namespace
}  // namespace kiv::test
