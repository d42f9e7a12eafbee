// The big-endian bit reader and the byte ring: reads across bytes and past the end, and the copy
// that keeps each bit's position within its byte, against a bit-by-bit model.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/memory/bit_stream.h"
#include "base/memory/ring_buffer.h"

namespace kiv::memory {
namespace {

// Bit 0 is the top bit of byte 0, so bit 10 is byte 1 shifted right by 5. The copy test uses this
// as its model, without going through BitStream.
u32 BitAt(const std::vector<u8>& bytes, size_t bit) { return (bytes[bit / 8] >> (7 - bit % 8)) & 1u; }

TEST(BitStream, PeekAndReadAcrossBytesWithZerosPastTheEnd) {
  const std::vector<u8> bytes = {0xA5, 0x3C, 0xFF, 0x01};
  BitStream stream(bytes.data(), 30);  // the last two bits of byte 3 lie outside
  // Peek leaves the offset alone, so the Read below starts again at bit 0 and gets 0xA.
  EXPECT_EQ(stream.Peek(15), 0xA53Cu >> 1);
  EXPECT_EQ(stream.Read(4), 0xAu);
  EXPECT_EQ(stream.Read(12), 0x53Cu);
  EXPECT_EQ(stream.GetBitsRemaining(), 14u);
  stream.Advance(8);
  EXPECT_EQ(stream.Peek(6), 0u);  // 000000 of byte 3; its final 1 is past the size
  stream.SetOffset(24);
  // Only six bits remain here. The two missing ones read as zero, although byte 3 has a 1 in its
  // last place.
  EXPECT_EQ(stream.Peek(8), 0u);
  stream.SetOffset(29);
  EXPECT_EQ(stream.Peek(15), 0u);
  stream.SetOffset(40);
  // An offset beyond the 30 bits leaves zero remaining; the unsigned difference must not wrap.
  EXPECT_EQ(stream.GetBitsRemaining(), 0u);
  EXPECT_EQ(stream.Peek(15), 0u);
}

TEST(BitStream, CopyKeepsBitPositionsAndTheDestinationsOtherBits) {
  std::mt19937 random(7);
  std::vector<u8> source(64);
  for (u8& b : source) b = static_cast<u8>(random());
  for (size_t offset : {0u, 3u, 7u, 8u, 13u}) {
    for (size_t count : {1u, 4u, 5u, 8u, 9u, 15u, 100u, 300u}) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << " count " << count);
      BitStream stream(source.data(), source.size() * 8);
      stream.SetOffset(offset);
      std::vector<u8> destination(48, 0x5A);
      const std::vector<u8> before = destination;
      const size_t position = stream.Copy(destination.data(), count);
      // The copy starts at the same bit within its byte as the source: offset 13 gives position 5.
      EXPECT_EQ(position, offset % 8);
      EXPECT_EQ(stream.GetOffset(), offset + count);
      for (size_t bit = 0; bit < destination.size() * 8; ++bit) {
        const bool inside = bit >= position && bit < position + count;
        // For offset 13, destination bit 5 is source bit 13. Bits outside the copied range must
        // still show the 0x5A fill.
        const u32 expected = inside ? BitAt(source, offset - position + bit) : BitAt(before, bit);
        ASSERT_EQ(BitAt(destination, bit), expected) << "bit " << bit;
      }
    }
  }
}

TEST(BitStream, CopyStopsAtTheEnd) {
  const std::vector<u8> source = {0xFF, 0xFF};
  BitStream stream(source.data(), 12);
  stream.SetOffset(2);
  u8 destination[2] = {};
  // Ten of the 40 bits exist. They land on bits 2 to 11, which gives 0x3F and 0xF0.
  EXPECT_EQ(stream.Copy(destination, 40), 2u);
  EXPECT_EQ(destination[0], 0x3F);
  EXPECT_EQ(destination[1], 0xF0);
  EXPECT_EQ(stream.GetBitsRemaining(), 0u);
}

TEST(RingBuffer, WritesWrapAtTheCapacity) {
  std::vector<u8> ring(8, 0);
  RingBuffer buffer(ring.data(), ring.size());
  buffer.set_write_offset(6);
  const u8 bytes[5] = {1, 2, 3, 4, 5};
  buffer.Write(bytes, 5);
  EXPECT_EQ(buffer.write_offset(), 3u);
  EXPECT_EQ(ring, (std::vector<u8>{3, 4, 5, 0, 0, 0, 1, 2}));
  // With no capacity the offset stays 0 and nothing is written through the null pointer.
  RingBuffer empty(nullptr, 0);
  empty.set_write_offset(5);
  empty.Write(bytes, 5);
  EXPECT_EQ(empty.write_offset(), 0u);
}

}  // namespace
}  // namespace kiv::memory
