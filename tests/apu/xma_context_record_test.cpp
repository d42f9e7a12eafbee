// The XMA context record's bit fields, the init block's masks and the loop-data block.
#include <gtest/gtest.h>

#include <cstring>

#include "apu/xma_context_record.h"
#include "base/endian.h"

namespace kiv::apu {
namespace {

// Pins down bit positions by writing saturated values and comparing whole words, so a setter that
// spills into a neighbour fails as surely as one that falls short. The record is checked in host
// order through its words array, then through Load and Store, which convert from and to big-endian
// guest memory. The init block and the loop block are filled directly and read back through
// accessors that must trim oversized values to the field widths.
TEST(XmaContextRecord, EachFieldSetsExactlyItsBits) {
  struct Case {
    const char* name;
    // Pointers to member functions let one loop drive the whole table, and the FIELD macro derives
    // both from one name, so a setter can't be paired with another field's getter.
    void (XMAContextRecord::*set)(u32);
    u32 (XMAContextRecord::*get)() const;
    u32 word;
    u32 bits;  // the field's bits in its word
  };
#define FIELD(name, word, bits) {#name, &XMAContextRecord::set_##name, &XMAContextRecord::name, word, bits}
  const Case cases[] = {
      FIELD(input_buffer_0_packet_count, 0, 0x00000FFF), FIELD(loop_count, 0, 0x000FF000),
      FIELD(input_buffer_0_valid, 0, 0x00100000),        FIELD(input_buffer_1_valid, 0, 0x00200000),
      FIELD(output_buffer_block_count, 0, 0x07C00000),   FIELD(output_buffer_write_offset, 0, 0xF8000000),
      FIELD(input_buffer_1_packet_count, 1, 0x00000FFF), FIELD(loop_subframe_end, 1, 0x00003000),
      FIELD(loop_subframe_skip, 1, 0x000E0000),          FIELD(subframe_decode_count, 1, 0x00F00000),
      FIELD(output_block_reserve, 1, 0x07000000),        FIELD(sample_rate, 1, 0x18000000),
      FIELD(is_stereo, 1, 0x20000000),                   FIELD(output_buffer_valid, 1, 0x80000000),
      FIELD(input_buffer_read_offset, 2, 0x03FFFFFF),    FIELD(error_status, 2, 0x7C000000),
      FIELD(loop_start, 3, 0x03FFFFFF),                  FIELD(loop_end, 4, 0x03FFFFFF),
      FIELD(packet_metadata, 4, 0x7C000000),             FIELD(current_buffer, 4, 0x80000000),
      FIELD(input_buffer_0_ptr, 5, 0xFFFFFFFF),          FIELD(input_buffer_1_ptr, 6, 0xFFFFFFFF),
      FIELD(output_buffer_ptr, 7, 0xFFFFFFFF),           FIELD(busy_marker, 8, 0xFFFFFFFF),
      FIELD(output_buffer_read_offset, 9, 0x0000001F),
  };
#undef FIELD
  ASSERT_EQ(std::size(cases), 25u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XMAContextRecord record{};
    (record.*c.set)(0xFFFFFFFF);
    for (u32 w = 0; w < 16; ++w) EXPECT_EQ(record.words[w], w == c.word ? c.bits : 0u) << "word " << w;
    // The getter must return the mask shifted down to bit 0: for loop_count, 0x000FF000 has 12
    // trailing zeros, so 0xFF is expected.
    EXPECT_EQ((record.*c.get)(), c.bits >> std::countr_zero(c.bits));
    // Clearing the field in an all-ones record leaves every other bit.
    XMAContextRecord full;
    std::memset(&full, 0xFF, sizeof(full));
    (full.*c.set)(0);
    for (u32 w = 0; w < 16; ++w) EXPECT_EQ(full.words[w], w == c.word ? ~c.bits : 0xFFFFFFFFu) << "word " << w;
  }
}

TEST(XmaContextRecord, LoadsAndStoresBigEndianWords) {
  // The 65th byte lets a 64-byte record start at guest + 1, which the alignment makes surely
  // misaligned.
  alignas(4) u8 guest[65] = {};
  for (u8* at : {guest, guest + 1}) {  // aligned and unaligned guest addresses
    std::memset(guest, 0, sizeof(guest));
    at[0] = 0x12;
    at[1] = 0x34;
    at[2] = 0x56;
    at[3] = 0x78;
    // Byte 63 is the last byte of word 15, so in big-endian order it is the low one and the word
    // reads as 0xAB.
    at[63] = 0xAB;
    XMAContextRecord record = XMAContextRecord::Load(at);
    EXPECT_EQ(record.words[0], 0x12345678u);
    EXPECT_EQ(record.words[15], 0xABu);
    record.set_output_buffer_read_offset(0x1F);
    record.Store(at);
    EXPECT_EQ(LoadBE<u32>(at + 36), 0x1Fu);
    EXPECT_EQ(LoadBE<u32>(at), 0x12345678u);
  }
}

TEST(XmaContextRecord, InitBlockMasks) {
  XMAContextInit init{};
  init.input_buffer_0_packet_count = 0xFFFFFFFF;
  init.input_buffer_read_offset = 0xFFFFFFFF;
  init.output_buffer_block_count = 0xFFFFFFFF;
  init.subframe_decode_count = 0xFFFFFFFF;
  init.channel_count = 2;
  init.sample_rate = 7;
  init.loop_start = 0xFFFFFFFF;
  init.loop_end = 0xFFFFFFFF;
  init.loop_count = 0xFF;
  init.loop_subframe_end = 0xFF;
  init.loop_subframe_skip = 0xFF;
  EXPECT_EQ(init.InputBuffer0PacketCount(), 0xFFFu);
  EXPECT_EQ(init.InputBufferReadOffset(), 0x3FFFFFFu);
  EXPECT_EQ(init.OutputBufferBlockCount(), 0x1Fu);
  EXPECT_EQ(init.SubframeDecodeCount(), 0xFu);
  // A channel count of 2 reads as 1, since the accessor gives a stereo flag and not the count.
  EXPECT_EQ(init.IsStereo(), 1u);
  EXPECT_EQ(init.SampleRate(), 3u);
  EXPECT_EQ(init.LoopStart(), 0x3FFFFFFu);
  EXPECT_EQ(init.LoopEnd(), 0x3FFFFFFu);
  EXPECT_EQ(init.LoopCount(), 0xFFu);
  EXPECT_EQ(init.LoopSubframeEnd(), 3u);
  EXPECT_EQ(init.LoopSubframeSkip(), 7u);
  init.channel_count = 0;
  EXPECT_EQ(init.IsStereo(), 0u);
  // Guest bytes in place: big-endian.
  const u8* bytes = reinterpret_cast<const u8*>(&init);
  // sample_rate still holds the raw 7, although its accessor returned 3; byte 43 is the low end of
  // the big-endian word at offset 40.
  EXPECT_EQ(bytes[40 + 3], 7);
}

TEST(XmaContextRecord, LoopBlockReadsOnlyItsBits) {
  XMALoopData all;
  all.word_0 = all.word_1 = all.word_2 = all.word_3 = all.word_4 = 0xFFFFFFFF;
  EXPECT_EQ(all.LoopCount(), 0xFFu);
  EXPECT_EQ(all.LoopSubframeEnd(), 3u);
  EXPECT_EQ(all.LoopSubframeSkip(), 7u);
  EXPECT_EQ(all.LoopStart(), 0x3FFFFFFu);
  EXPECT_EQ(all.LoopEnd(), 0x3FFFFFFu);
  // Every bit outside the fields set: nothing reads.
  XMALoopData others{};
  others.word_0 = ~0x000FF000u;
  // The mask joins two fields, 0x00003000 for the subframe end and 0x000E0000 for the skip.
  others.word_1 = ~0x000E3000u;
  others.word_2 = 0xFFFFFFFF;
  others.word_3 = 0xFC000000;
  others.word_4 = 0xFC000000;
  // OR-ing the five results gives zero only when none of them picked up a foreign bit.
  EXPECT_EQ(others.LoopCount() | others.LoopSubframeEnd() | others.LoopSubframeSkip() | others.LoopStart() |
                others.LoopEnd(),
            0u);
}

}  // namespace
}  // namespace kiv::apu
