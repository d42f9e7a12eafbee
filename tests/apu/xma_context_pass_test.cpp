// The XMA context pass: the room in the output ring, the need per step, the write-back merge with a
// title changing the record mid-pass, the passes that must end without progress, and ring PCM
// against Debian's stock xma2 decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "apu/xma_context.h"
#include "support/xma_frames.h"
#include "xma_context_testing.h"
#include "xma_stream_fixture.h"

namespace kiv::apu {
namespace {

using namespace xma_test;
using test::BitString;
using test::SilentFrame;
using T = XMAContextTesting;
using XmaPassTest = XmaStreamTest;

TEST_F(XmaPassTest, OnlyAnAllocatedEnabledContextIsWorkedAndTheEnableIsTaken) {
  XMAContextRecord r = Stream(StreamPackets(std::vector<BitString>(3, SilentFrame(1, 300))), false);
  r.set_output_buffer_valid(0);
  SetRecord(r);
  EXPECT_FALSE(context_.Work());  // not enabled
  context_.Enable();
  EXPECT_TRUE(context_.Work());
  EXPECT_FALSE(context_.IsEnabled());
  const XMAContextRecord after = Record();
  EXPECT_EQ(std::memcmp(&after, &r, sizeof(r)), 0);  // output not valid: nothing changes

  XMAContext unallocated;
  ASSERT_EQ(unallocated.Setup(1, &space_, record_address_), 0u);
  unallocated.Enable();
  EXPECT_FALSE(unallocated.Work());
}

TEST_F(XmaPassTest, AFourBlockRingWithEqualOffsetsIsEmptyAndFillsToFull) {
  XMAContextRecord r = Stream(StreamPackets(std::vector<BitString>(8, SilentFrame(1, 300))), false, 4);
  r.set_output_buffer_read_offset(2);
  r.set_output_buffer_write_offset(2);
  SetRecord(r);
  context_.Enable();
  ASSERT_TRUE(context_.Work());
  const XMAContextRecord after = Record();
  EXPECT_EQ(after.output_buffer_write_offset(), 2u);
  EXPECT_EQ(after.output_buffer_valid(), 0u);  // full
  EXPECT_EQ(after.input_buffer_read_offset(), 32u + 2 * 300);  // two frames: the carry's first, then 4 blocks
}

TEST_F(XmaPassTest, AStepNeedsTheDecodeCountAndTheReserveFree) {
  struct Case {
    u32 decode_count, reserve, blocks;
    bool steps;
  };
  for (const Case c : {Case{0, 0, 1, true}, Case{2, 3, 4, false}, Case{2, 3, 5, true}}) {
    SCOPED_TRACE(testing::Message() << c.decode_count << " " << c.reserve << " " << c.blocks);
    context_.Reset();
    XMAContextRecord r = Stream(StreamPackets(std::vector<BitString>(8, SilentFrame(1, 300))), false, c.blocks);
    r.set_subframe_decode_count(c.decode_count);
    r.set_output_block_reserve(c.reserve);
    SetRecord(r);
    context_.Enable();
    ASSERT_TRUE(context_.Work());
    EXPECT_EQ(Record().input_buffer_read_offset() != 32u, c.steps);
  }
}

// The title changes the record while the pass runs (the field exports take no lock).
TEST_F(XmaPassTest, TheWriteBackKeepsTheTitlesChangesAndTheDecodersClearedBits) {
  XMAContextRecord r = Stream(StreamPackets(std::vector<BitString>(2, SilentFrame(1, 300))), false, 16);
  SetRecord(r);
  struct Title {
    XmaPassTest* test;
  } title{this};
  T::SetStepHook(
      context_,
      [](void* data) {
        XmaPassTest* test = static_cast<Title*>(data)->test;
        XMAContextRecord guest = test->Record();
        guest.set_input_buffer_1_valid(1);
        guest.set_input_buffer_0_valid(1);
        guest.set_output_buffer_read_offset(7);
        guest.set_sample_rate(1);
        test->SetRecord(guest);
      },
      &title);
  context_.Enable();
  ASSERT_TRUE(context_.Work());
  T::SetStepHook(context_, nullptr, nullptr);
  const XMAContextRecord after = Record();
  EXPECT_EQ(after.input_buffer_0_valid(), 0u);  // finished by the pass although the title stored 1
  EXPECT_EQ(after.input_buffer_1_valid(), 1u);
  EXPECT_EQ(after.output_buffer_read_offset(), 7u);
  EXPECT_EQ(after.sample_rate(), 1u);
  EXPECT_EQ(after.current_buffer(), 1u);
  EXPECT_EQ(after.output_buffer_write_offset(), 1u);  // one block of the second frame
}

TEST_F(XmaPassTest, AnEmptyRingThePassWroteNothingIntoKeepsItsValidBit) {
  for (const bool input : {false, true}) {
    SCOPED_TRACE(input);
    context_.Reset();
    // Without valid input, or with a stream whose only frame the carry holds back.
    XMAContextRecord r = Stream(StreamPackets(std::vector<BitString>(1, SilentFrame(1, 300))), false, 4);
    r.set_input_buffer_0_valid(input);
    SetRecord(r);
    context_.Enable();
    ASSERT_TRUE(context_.Work());
    EXPECT_EQ(Record().output_buffer_valid(), 1u);
    EXPECT_EQ(Record().output_buffer_write_offset(), 0u);
  }
}

TEST_F(XmaPassTest, ARingOfNoBlocksOrOutsideThePhysicalViewHasNoRoom) {
  for (const u32 blocks : {0u, 31u}) {
    XMAContextRecord r = Stream(StreamPackets(std::vector<BitString>(3, SilentFrame(1, 300))), false, blocks);
    if (blocks) r.set_output_buffer_ptr(0x1FFFFF00);
    SetRecord(r);
    context_.Enable();
    ASSERT_TRUE(context_.Work());
    EXPECT_EQ(Record().input_buffer_read_offset(), 32u);
    EXPECT_EQ(Record().output_buffer_valid(), 1u);
  }
}

// Each of these would step for ever without output; the pass ends and a later one resumes.
TEST_F(XmaPassTest, PassesWithoutProgressEnd) {
  // The read offset past the buffer.
  XMAContextRecord beyond = Stream(StreamPackets(std::vector<BitString>(3, SilentFrame(1, 300))), false);
  beyond.set_input_buffer_read_offset(5 * 16384);
  SetRecord(beyond);
  context_.Enable();
  EXPECT_TRUE(context_.Work());
  EXPECT_EQ(Record().input_buffer_read_offset(), 5u * 16384);

  // A valid buffer of no packets beside one with packets.
  context_.Reset();
  XMAContextRecord empty = Stream(StreamPackets(std::vector<BitString>(3, SilentFrame(1, 300))), false);
  empty.set_input_buffer_1_packet_count(empty.input_buffer_0_packet_count());
  empty.set_input_buffer_0_packet_count(0);
  SetRecord(empty);
  context_.Enable();
  EXPECT_TRUE(context_.Work());

  // A loop of count 255 over frames the decoder refuses: nothing is ever written.
  context_.Reset();
  BitString refused;
  test::AppendBits(refused, 100, 15);
  for (int i = 15; i < 100; ++i) refused.push_back(1);
  XMAContextRecord loop = Stream(StreamPackets(std::vector<BitString>(3, refused)), false);
  loop.set_loop_start(32);
  loop.set_loop_end(232);
  loop.set_loop_count(255);
  SetRecord(loop);
  context_.Enable();
  EXPECT_TRUE(context_.Work());
  EXPECT_FALSE(T::CarryValid(context_));
  EXPECT_EQ(Record().loop_count(), 255u);
  EXPECT_EQ(Record().output_buffer_write_offset(), 0u);
}

s16 Saturated(float sample) {
  const float scaled = std::clamp(sample * 32767.0f, -32768.0f, 32767.0f);
  return static_cast<s16>(std::nearbyint(scaled));
}

class XmaPassOracle : public XmaStreamTest, public testing::WithParamInterface<u32> {};

// Ring sample m (per channel) is the stock decoder's sample m - 384, converted: the carry holds
// back 320 sample frames and the stock decoder lags our raw-frame decoder by 576.
TEST_P(XmaPassOracle, RingPcmMatchesTheStockXma2Decoder) {
  const u32 channels = GetParam();
  const std::vector<BitString> frames = test::NoisyFrames(channels, 90, 4321 + channels);
  const std::vector<u8> packets = StreamPackets(frames);
  ASSERT_GE(packets.size(), 3u * 2048);
  const std::vector<u8> ring = Drain(Stream(packets, channels == 2, 16));
  const std::vector<std::vector<float>> reference = test::ReferenceDecode(KIV_XMA2_REFERENCE, test::Xma2Packets(frames), channels);
  const size_t ring_frames = ring.size() / (2 * channels);
  ASSERT_GE(ring_frames, 80u * 512);
  size_t compared = 0;
  bool any_sound = false;
  for (size_t m = 384; m < ring_frames && m - 384 < reference[0].size(); ++m) {
    for (u32 c = 0; c < channels; ++c) {
      const size_t at = (m * channels + c) * 2;
      const s16 ours = static_cast<s16>(ring[at] << 8 | ring[at + 1]);
      ASSERT_EQ(ours, Saturated(reference[c][m - 384])) << "sample " << m << " channel " << c;
      any_sound |= ours != 0;
    }
    ++compared;
  }
  EXPECT_TRUE(any_sound);
  EXPECT_GE(compared, 75u * 512);
}

INSTANTIATE_TEST_SUITE_P(Channels, XmaPassOracle, testing::Values(1u, 2u));

}  // namespace
}  // namespace kiv::apu
