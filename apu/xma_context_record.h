#pragma once
// The 64-byte guest record of one XMA context: sixteen big-endian words whose bit fields the title
// and the decoder share. Host code works on a host-order copy (XMAContextRecord), loaded from and
// stored back to guest memory in one byte-swapping copy, and reads and writes the fields through
// the accessors below. Bit 0 is the least significant bit of a word's value.
#include <cstdint>

#include "base/endian.h"
#include "base/types.h"

namespace kiv::apu {

namespace record_detail {
// One bit field: `width` bits of word `word` from bit `shift` up.
template <u32 Word, u32 Shift, u32 Width>
struct Field {
  static_assert(Word < 16 && Width >= 1 && Shift + Width <= 32);
  static constexpr u32 kWord = Word;
  static constexpr u32 kShift = Shift;
  static constexpr u32 kMask = (Width == 32 ? 0xFFFFFFFFu : ((1u << Width) - 1u)) << Shift;
};
}  // namespace record_detail

struct XMAContextRecord {
  u32 words[16];

  // The record from guest memory (host order afterwards), and back.
  static XMAContextRecord Load(const void* guest) noexcept;
  void Store(void* guest) const noexcept;

#define KIV_XMA_RECORD_FIELD(name, word, shift, width)                                        \
  using name##_field = record_detail::Field<word, shift, width>;                              \
  u32 name() const noexcept { return (words[word] & name##_field::kMask) >> (shift); }        \
  void set_##name(u32 value) noexcept {                                                       \
    words[word] = (words[word] & ~name##_field::kMask) | ((value << (shift)) & name##_field::kMask); \
  }

  KIV_XMA_RECORD_FIELD(input_buffer_0_packet_count, 0, 0, 12)
  KIV_XMA_RECORD_FIELD(loop_count, 0, 12, 8)
  KIV_XMA_RECORD_FIELD(input_buffer_0_valid, 0, 20, 1)
  KIV_XMA_RECORD_FIELD(input_buffer_1_valid, 0, 21, 1)
  KIV_XMA_RECORD_FIELD(output_buffer_block_count, 0, 22, 5)
  KIV_XMA_RECORD_FIELD(output_buffer_write_offset, 0, 27, 5)
  KIV_XMA_RECORD_FIELD(input_buffer_1_packet_count, 1, 0, 12)
  KIV_XMA_RECORD_FIELD(loop_subframe_end, 1, 12, 2)
  KIV_XMA_RECORD_FIELD(loop_subframe_skip, 1, 17, 3)
  KIV_XMA_RECORD_FIELD(subframe_decode_count, 1, 20, 4)
  KIV_XMA_RECORD_FIELD(output_block_reserve, 1, 24, 3)
  KIV_XMA_RECORD_FIELD(sample_rate, 1, 27, 2)
  KIV_XMA_RECORD_FIELD(is_stereo, 1, 29, 1)
  KIV_XMA_RECORD_FIELD(output_buffer_valid, 1, 31, 1)
  KIV_XMA_RECORD_FIELD(input_buffer_read_offset, 2, 0, 26)
  KIV_XMA_RECORD_FIELD(error_status, 2, 26, 5)
  KIV_XMA_RECORD_FIELD(loop_start, 3, 0, 26)
  KIV_XMA_RECORD_FIELD(loop_end, 4, 0, 26)
  KIV_XMA_RECORD_FIELD(packet_metadata, 4, 26, 5)
  KIV_XMA_RECORD_FIELD(current_buffer, 4, 31, 1)
  KIV_XMA_RECORD_FIELD(input_buffer_0_ptr, 5, 0, 32)
  KIV_XMA_RECORD_FIELD(input_buffer_1_ptr, 6, 0, 32)
  KIV_XMA_RECORD_FIELD(output_buffer_ptr, 7, 0, 32)
  KIV_XMA_RECORD_FIELD(busy_marker, 8, 0, 32)
  KIV_XMA_RECORD_FIELD(output_buffer_read_offset, 9, 0, 5)
#undef KIV_XMA_RECORD_FIELD
};
static_assert(sizeof(XMAContextRecord) == 64);

// The block XMAInitializeContext reads.
struct XMAContextInit {
  static constexpr bool kGuestLayout = true;
  be<u32> input_buffer_0_ptr;           // guest virtual address; 0 = none
  be<u32> input_buffer_0_packet_count;  // low 12 bits
  be<u32> input_buffer_1_ptr;
  be<u32> input_buffer_1_packet_count;  // low 12 bits
  be<u32> input_buffer_read_offset;     // low 26 bits
  be<u32> output_buffer_ptr;            // guest virtual address; must be given
  be<u32> output_buffer_block_count;    // low 5 bits
  be<u32> unused_1c;
  be<u32> subframe_decode_count;        // low 4 bits
  be<u32> channel_count;                // non-zero = stereo
  be<u32> sample_rate;                  // low 2 bits
  be<u32> loop_start;                   // low 26 bits
  be<u32> loop_end;                     // low 26 bits
  u8 loop_count;                        // all 8 bits
  u8 loop_subframe_end;                 // low 2 bits
  u8 loop_subframe_skip;                // low 3 bits
  u8 pad_37;

  static constexpr u32 kPacketCountMask = 0xFFF;
  static constexpr u32 kOffsetMask = 0x3FFFFFF;
  static constexpr u32 kBlockCountMask = 0x1F;
  static constexpr u32 kSubframeDecodeCountMask = 0xF;
  static constexpr u32 kSampleRateMask = 0x3;
  static constexpr u32 kLoopSubframeEndMask = 0x3;
  static constexpr u32 kLoopSubframeSkipMask = 0x7;

  u32 InputBuffer0PacketCount() const noexcept { return input_buffer_0_packet_count & kPacketCountMask; }
  u32 InputBuffer1PacketCount() const noexcept { return input_buffer_1_packet_count & kPacketCountMask; }
  u32 InputBufferReadOffset() const noexcept { return input_buffer_read_offset & kOffsetMask; }
  u32 OutputBufferBlockCount() const noexcept { return output_buffer_block_count & kBlockCountMask; }
  u32 SubframeDecodeCount() const noexcept { return subframe_decode_count & kSubframeDecodeCountMask; }
  u32 IsStereo() const noexcept { return channel_count != 0u ? 1u : 0u; }
  u32 SampleRate() const noexcept { return sample_rate & kSampleRateMask; }
  u32 LoopStart() const noexcept { return loop_start & kOffsetMask; }
  u32 LoopEnd() const noexcept { return loop_end & kOffsetMask; }
  u32 LoopCount() const noexcept { return loop_count; }
  u32 LoopSubframeEnd() const noexcept { return loop_subframe_end & kLoopSubframeEndMask; }
  u32 LoopSubframeSkip() const noexcept { return loop_subframe_skip & kLoopSubframeSkipMask; }
};
KIV_ASSERT_OFFSET(XMAContextInit, input_buffer_0_ptr, 0);
KIV_ASSERT_OFFSET(XMAContextInit, input_buffer_0_packet_count, 4);
KIV_ASSERT_OFFSET(XMAContextInit, input_buffer_1_ptr, 8);
KIV_ASSERT_OFFSET(XMAContextInit, input_buffer_1_packet_count, 12);
KIV_ASSERT_OFFSET(XMAContextInit, input_buffer_read_offset, 16);
KIV_ASSERT_OFFSET(XMAContextInit, output_buffer_ptr, 20);
KIV_ASSERT_OFFSET(XMAContextInit, output_buffer_block_count, 24);
KIV_ASSERT_OFFSET(XMAContextInit, subframe_decode_count, 32);
KIV_ASSERT_OFFSET(XMAContextInit, channel_count, 36);
KIV_ASSERT_OFFSET(XMAContextInit, sample_rate, 40);
KIV_ASSERT_OFFSET(XMAContextInit, loop_start, 44);
KIV_ASSERT_OFFSET(XMAContextInit, loop_end, 48);
KIV_ASSERT_OFFSET(XMAContextInit, loop_count, 52);
KIV_ASSERT_OFFSET(XMAContextInit, loop_subframe_end, 53);
KIV_ASSERT_OFFSET(XMAContextInit, loop_subframe_skip, 54);
static_assert(sizeof(XMAContextInit) == 56);

// The block XMASetLoopData reads: five words laid out like words 0, 1, 3 and 4 of the record (word
// 2 is not read). Only the loop bits are read.
struct XMALoopData {
  static constexpr bool kGuestLayout = true;
  be<u32> word_0;  // bits 12-19 loop count
  be<u32> word_1;  // bits 12-13 loop subframe end, bits 17-19 loop subframe skip
  be<u32> word_2;  // not read
  be<u32> word_3;  // bits 0-25 loop start
  be<u32> word_4;  // bits 0-25 loop end

  u32 LoopCount() const noexcept { return (word_0 >> 12) & 0xFFu; }
  u32 LoopSubframeEnd() const noexcept { return (word_1 >> 12) & 0x3u; }
  u32 LoopSubframeSkip() const noexcept { return (word_1 >> 17) & 0x7u; }
  u32 LoopStart() const noexcept { return word_3 & 0x3FFFFFFu; }
  u32 LoopEnd() const noexcept { return word_4 & 0x3FFFFFFu; }
};
KIV_ASSERT_OFFSET(XMALoopData, word_3, 12);
KIV_ASSERT_OFFSET(XMALoopData, word_4, 16);
static_assert(sizeof(XMALoopData) == 20);

}  // namespace kiv::apu
