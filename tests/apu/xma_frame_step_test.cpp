// XMA frame stepping and PCM shaping: the read offset's walk through synthesised packet streams,
// the carry and trim shaping, loops, the end-of-stream and failure cases, and the conversion to
// big-endian 16-bit PCM.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "apu/xma_context.h"
#include "base/capture_sink.h"
#include "kernel/memory/address_space.h"
#include "pcm16_cases.h"
#include "support/xma_frames.h"
#include "xma_context_testing.h"
#include "xma_stream_fixture.h"

namespace kiv::apu {
namespace {

using test::BitString;
using test::SilentFrame;
using T = XMAContextTesting;
using namespace xma_test;
using XmaFrameStepTest = XmaStreamTest;

// Stereo frames decode to 2048 bytes; the carry stages nothing for the first frame, then 8 blocks.
TEST_F(XmaFrameStepTest, CarryStagesNothingForTheFirstFrameThenEightStereoBlocks) {
  const std::vector<BitString> frames(4, SilentFrame(2, 300));
  XMAContextRecord r = Stream(StreamPackets(frames), true);
  EXPECT_EQ(Step(r), 0u);
  EXPECT_TRUE(T::CarryValid(context_));
  EXPECT_EQ(r.input_buffer_read_offset(), 32u + 300u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Step(r), 8u);
  // The last frame of the only buffer finishes it.
  EXPECT_EQ(r.input_buffer_0_valid(), 0u);
  EXPECT_EQ(r.current_buffer(), 1u);
  EXPECT_EQ(r.input_buffer_read_offset(), 32u);
}

TEST_F(XmaFrameStepTest, APacketWithSkip255IsPassedOver) {
  const BitString frame = SilentFrame(1, 200);
  std::vector<u8> packets = Packet(1, 0, 0, 255, frame);
  const std::vector<u8> second = Packet(1, 40, 0, 0, Concat({BitString(40, 0), frame}));
  packets.insert(packets.end(), second.begin(), second.end());
  XMAContextRecord r = Stream(packets, false);
  EXPECT_EQ(Step(r), 0u);
  EXPECT_FALSE(T::CarryValid(context_));  // nothing decoded
  EXPECT_EQ(r.input_buffer_read_offset(), kStreamPacketBits + 40u + 32u);
  // A 255 packet with no later frame start finishes the buffer.
  XMAContextRecord alone = Stream(Packet(1, 0, 0, 255, frame), false);
  Step(alone);
  EXPECT_EQ(alone.input_buffer_0_valid(), 0u);
}

TEST_F(XmaFrameStepTest, ALengthStraddlingThePayloadsEndIsReadFromTheJoinedPayloads) {
  // The second frame starts 7 bits before the payload's end: its length continues in packet 1.
  constexpr u32 kPayloadBits = 2044 * 8;
  const BitString first = SilentFrame(1, kPayloadBits - 7);
  const BitString second = SilentFrame(1, 400);
  const BitString stream = Concat({first, second});
  const std::vector<u8> p0 = Packet(2, 0, 1, 0, BitString(stream.begin(), stream.begin() + kPayloadBits));
  const std::vector<u8> p1 =
      Packet(0, 400 - 7, 1, 0, BitString(stream.begin() + kPayloadBits, stream.end()));
  std::vector<u8> packets = p0;
  packets.insert(packets.end(), p1.begin(), p1.end());
  XMAContextRecord r = Stream(packets, false);
  EXPECT_EQ(Step(r), 0u);
  EXPECT_EQ(r.input_buffer_read_offset(), 32u + kPayloadBits - 7);
  EXPECT_EQ(Step(r), 4u);  // decoded: the carry of the first frame comes out
  EXPECT_TRUE(T::CarryValid(context_));
  // Past the frame's end in packet 1, nothing more: the buffer is finished.
  EXPECT_EQ(r.input_buffer_read_offset(), kStreamPacketBits + 32u + 393u);
  Step(r);
  EXPECT_EQ(r.input_buffer_0_valid(), 0u);
}

TEST_F(XmaFrameStepTest, SwitchesToTheOtherBufferAndBackWhenItHasNoFrameStart) {
  const std::vector<BitString> frames(2, SilentFrame(1, 300));
  XMAContextRecord r = Stream(StreamPackets(frames), false, 16, StreamPackets(frames));
  Step(r);
  Step(r);
  // Buffer 0 finished, buffer 1 current at its packet 0's first frame.
  EXPECT_EQ(r.input_buffer_0_valid(), 0u);
  EXPECT_EQ(r.current_buffer(), 1u);
  EXPECT_EQ(r.input_buffer_read_offset(), 32u);
  EXPECT_EQ(Step(r), 4u);
  Step(r);
  EXPECT_EQ(r.input_buffer_1_valid(), 0u);

  // A queued buffer whose packet 0 starts no frame is dropped too; the finished one stays current.
  std::vector<u8> empty = Packet(0, 0x7FFF, 0, 0, {});
  XMAContextRecord s = Stream(StreamPackets(frames), false, 16, empty);
  for (int i = 0; i < 2; ++i) Step(s);
  EXPECT_EQ(s.input_buffer_0_valid(), 0u);
  EXPECT_EQ(s.input_buffer_1_valid(), 0u);
  EXPECT_EQ(s.current_buffer(), 0u);
  EXPECT_EQ(s.input_buffer_read_offset(), 32u);
}

// A step that goes on where the last one ended needs no new walk of the packet's frames, but a
// packet refilled under the read offset is walked afresh: here its one frame starts at R, so the
// step is the packet's last and the buffer ends, where the old chain had two more frames.
TEST_F(XmaFrameStepTest, APacketRefilledUnderTheReadOffsetIsWalkedAfresh) {
  const std::vector<BitString> frames(3, SilentFrame(1, 300));
  XMAContextRecord r = Stream(StreamPackets(frames), false);
  Step(r);
  ASSERT_EQ(r.input_buffer_read_offset(), 332u);
  const std::vector<u8> refill = Packet(1, 300, 1, 0, Concat({BitString(300, 0), SilentFrame(1, 500)}));
  std::memcpy(Host(input_[0]), refill.data(), refill.size());
  Step(r);
  EXPECT_EQ(r.input_buffer_0_valid(), 0u);
  EXPECT_EQ(r.input_buffer_read_offset(), 32u);

  // Unchanged, the same two steps go on along the chain.
  XMAContextRecord again = Stream(StreamPackets(frames), false);
  Step(again);
  Step(again);
  EXPECT_EQ(again.input_buffer_read_offset(), 632u);
  EXPECT_EQ(again.input_buffer_0_valid(), 1u);
}

TEST_F(XmaFrameStepTest, MovesOfTheReadOffsetKeepWordTwosOtherBits) {
  const std::vector<BitString> frames(2, SilentFrame(1, 300));
  XMAContextRecord r = Stream(StreamPackets(frames), false);
  r.words[2] |= 0x80000000u;
  r.set_error_status(3);
  Step(r);
  EXPECT_EQ(r.input_buffer_read_offset(), 332u);
  EXPECT_EQ(r.error_status(), 3u);
  EXPECT_EQ(r.words[2] >> 31, 1u);
}

// Two streams share a buffer, packets alternating: stream A's packets skip one packet each, so a
// frame continuing past A's packet 0 goes on in the buffer's packet 2.
TEST_F(XmaFrameStepTest, AFrameContinuesInTheStreamsNextPacketPastTheOtherStreams) {
  const std::vector<BitString> a = test::NoisyFrames(1, 60, 99);
  const std::vector<BitString> b(60, SilentFrame(1, 1000));
  const std::vector<u8> a_alone = StreamPackets(a);
  const std::vector<u8> a_skipping = StreamPackets(a, 1);
  const std::vector<u8> b_packets = StreamPackets(b, 1);
  std::vector<u8> interleaved;
  for (size_t k = 0; k * 2048 < a_skipping.size(); ++k) {
    interleaved.insert(interleaved.end(), a_skipping.begin() + k * 2048, a_skipping.begin() + (k + 1) * 2048);
    const size_t bk = std::min(k, b_packets.size() / 2048 - 1);
    interleaved.insert(interleaved.end(), b_packets.begin() + bk * 2048, b_packets.begin() + (bk + 1) * 2048);
  }
  ASSERT_GE(a_alone.size(), 3u * 2048);
  const std::vector<u8> expected = Drain(Stream(a_alone, false));
  context_.Reset();
  const std::vector<u8> got = Drain(Stream(interleaved, false));
  ASSERT_EQ(expected.size(), 59u * 1024);
  EXPECT_EQ(got, expected);
}

TEST_F(XmaFrameStepTest, ALengthOf0x7FFFAtTheReadOffsetEndsTheStream) {
  // The read offset sits at the payload's last 10 bits; the joined length reads 0x7FFF.
  constexpr u32 kPayloadBits = 2044 * 8;
  BitString payload = Concat({SilentFrame(1, kPayloadBits - 10), BitString(10, 1)});
  std::vector<u8> packets = Packet(1, 0, 1, 0, payload);
  const std::vector<u8> next = Packet(0, 0x7FFF, 0, 0, BitString(5, 1));
  packets.insert(packets.end(), next.begin(), next.end());
  XMAContextRecord r = Stream(packets, false);
  r.set_input_buffer_read_offset(32 + kPayloadBits - 10);
  r.words[2] |= 0x80000000u;
  Step(r);
  EXPECT_EQ(r.error_status(), 4u);
  EXPECT_EQ(r.input_buffer_read_offset(), 32u + kPayloadBits - 10);
  EXPECT_EQ(r.words[2] >> 31, 1u);
}

TEST_F(XmaFrameStepTest, AFrameContinuingIntoAMissingPacketSetsErrorStatus4) {
  constexpr u32 kPayloadBits = 2044 * 8;
  const BitString frame = SilentFrame(1, 600);
  XMAContextRecord r = Stream(Packet(1, kPayloadBits - 300, 1, 0, Concat({BitString(kPayloadBits - 300, 0), frame})),
                              false);
  Step(r);
  EXPECT_EQ(r.error_status(), 4u);
  EXPECT_EQ(r.input_buffer_read_offset(), 32u + kPayloadBits - 300);
}

TEST_F(XmaFrameStepTest, ATooLongFrameAtTheSecondPayloadsEndSetsErrorStatus4) {
  // The packet's only frame starts 100 bits before the payload's end and claims 0x7FFE bits: more
  // than the two joined payloads hold from there.
  constexpr u32 kPayloadBits = 2044 * 8;
  BitString payload(kPayloadBits - 100, 0);
  test::AppendBits(payload, 0x7FFE, 15);
  std::vector<u8> packets = Packet(1, kPayloadBits - 100, 1, 0, payload);
  const std::vector<u8> next = Packet(0, 0x7FFF, 0, 0, {});
  packets.insert(packets.end(), next.begin(), next.end());
  XMAContextRecord r = Stream(packets, false);
  Step(r);
  EXPECT_EQ(r.error_status(), 4u);
  EXPECT_EQ(r.input_buffer_read_offset(), 32u + kPayloadBits - 100);
}

TEST_F(XmaFrameStepTest, AReadOffsetBeforeAPacketWithoutFrameStartGoesToTheNextFrameStart) {
  const BitString frame = SilentFrame(1, 300);
  std::vector<u8> packets = Packet(0, 0x7FFF, 0, 0, {});
  const std::vector<u8> second = Packet(1, 0, 0, 0, frame);
  packets.insert(packets.end(), second.begin(), second.end());
  XMAContextRecord r = Stream(packets, false);
  EXPECT_EQ(Step(r), 0u);
  EXPECT_EQ(r.input_buffer_read_offset(), kStreamPacketBits + 32u);
  XMAContextRecord alone = Stream(Packet(0, 0x7FFF, 0, 0, {}), false);
  Step(alone);
  EXPECT_EQ(alone.input_buffer_0_valid(), 0u);
}

TEST_F(XmaFrameStepTest, LoopsJumpBackCountDownAndCutBlocksOneFrameLate) {
  const std::vector<BitString> frames(4, SilentFrame(1, 300));
  struct Case {
    u32 count;
    u32 expected_after_first_jump;
  };
  for (const Case c : {Case{255, 255}, Case{1, 0}}) {
    SCOPED_TRACE(c.count);
    context_.Reset();
    XMAContextRecord r = Stream(StreamPackets(frames), false);
    r.set_loop_start(332);  // frame 1
    r.set_loop_end(932);    // frame 3
    r.set_loop_count(c.count);
    for (int i = 0; i < 3; ++i) Step(r);
    EXPECT_EQ(r.input_buffer_read_offset(), 932u);
    Step(r);  // frame 3 at the loop's end: the jump
    EXPECT_EQ(r.input_buffer_read_offset(), 332u);
    EXPECT_EQ(r.loop_count(), c.expected_after_first_jump);
    Step(r);
    Step(r);
    Step(r);
    // Count 255 jumps again; count 0 passes on to the end of the buffer.
    if (c.count == 255) {
      EXPECT_EQ(r.input_buffer_read_offset(), 332u);
      EXPECT_EQ(r.loop_count(), 255u);
    } else {
      EXPECT_EQ(r.input_buffer_0_valid(), 0u);
    }
  }

  // Subframe end 1 limits the output of the frame after the loop's end to 2 blocks; skip 1 starts
  // the output of the frame after the one following the jump at block 1.
  context_.Reset();
  XMAContextRecord r = Stream(StreamPackets(frames), false);
  r.set_loop_start(32);
  r.set_loop_end(332);
  r.set_loop_count(1);
  r.set_loop_subframe_end(1);
  r.set_loop_subframe_skip(1);
  T::DecodeFrame(context_, r);  // frame 0: nothing staged
  EXPECT_EQ(T::PendingBlocks(context_), 0u);
  T::DecodeFrame(context_, r);  // frame 1 at the loop end: the previous frame's carry, no limit yet
  EXPECT_EQ(T::PendingBlocks(context_), 4u);
  EXPECT_EQ(T::BlockLimit(context_), 0u);
  EXPECT_EQ(r.input_buffer_read_offset(), 32u);
  T::SetPendingBlocks(context_, 0);
  T::DecodeFrame(context_, r);  // frame 0 again: carries frame 1's limit, and the jump's skip is noted
  EXPECT_EQ(T::BlockLimit(context_), 2u);
  EXPECT_EQ(T::PendingBlocks(context_), 4u);
  T::SetPendingBlocks(context_, 0);
  T::DecodeFrame(context_, r);  // frame 1: the skip of 1 block
  EXPECT_EQ(T::PendingBlocks(context_), 3u);
  EXPECT_EQ(T::BlockLimit(context_), 0u);
}

// The worked example: mono, start skip 100 then a last frame with end skip 200.
TEST_F(XmaFrameStepTest, TrimModeKeepsTheSkippedStreamsSamplesAndPadsItsEnd) {
  const u32 length = 400;
  const std::vector<BitString> frames = {SilentFrame(1, length, {100, -1}), SilentFrame(1, length, {-1, 200})};
  ASSERT_FALSE(frames[0].empty());
  ASSERT_FALSE(frames[1].empty());
  XMAContextRecord r = Stream(StreamPackets(frames), false);
  T::DecodeFrame(context_, r);
  ASSERT_TRUE(T::TrimMode(context_));
  EXPECT_EQ(T::PendingBlocks(context_), 3u);
  EXPECT_EQ(T::TrimBytes(context_), 56u);
  T::SetPendingBlocks(context_, 0);
  T::DecodeFrame(context_, r);
  EXPECT_EQ(T::PendingBlocks(context_), 3u);
  EXPECT_EQ(T::TrimBytes(context_), 0u);
}

TEST_F(XmaFrameStepTest, TrimOffUsesTheCarry) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  const auto carry_in_fresh_process = [this] {
        setenv("KIV_XMA_TRIM", "0", 1);
        const std::vector<BitString> frames = {SilentFrame(1, 400, {100, -1}), SilentFrame(1, 400, {-1, 200})};
        XMAContextRecord r = Stream(StreamPackets(frames), false);
        T::DecodeFrame(context_, r);
        const bool carry = !T::TrimMode(context_) && T::CarryValid(context_) && T::PendingBlocks(context_) == 0;
        std::_Exit(carry && !IsXmaTrimEnabled() ? 0 : 1);
  };
  EXPECT_EXIT(carry_in_fresh_process(), testing::ExitedWithCode(0), "");
  for (const char* value : {"1", "", "no"}) {
    setenv("KIV_XMA_TRIM", value, 1);
    EXPECT_TRUE(ReadXmaTrimSetting()) << value;
  }
  setenv("KIV_XMA_TRIM", "0", 1);
  EXPECT_FALSE(ReadXmaTrimSetting());
  unsetenv("KIV_XMA_TRIM");
  EXPECT_TRUE(ReadXmaTrimSetting());
}

TEST_F(XmaFrameStepTest, ConversionRoundsTiesToEvenAndSaturates) {
  AVFrame* frame = T::Frame(context_);
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->nb_samples = 512;
  av_channel_layout_default(&frame->ch_layout, 2);
  ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
  const auto& cases = pcm16_test::kCases;
  auto* left = reinterpret_cast<float*>(frame->extended_data[0]);
  auto* right = reinterpret_cast<float*>(frame->extended_data[1]);
  for (u32 i = 0; i < 512; ++i) {
    left[i] = cases[i % std::size(cases)].in;
    right[i] = -0.25f;
  }
  u8 pcm[2048];
  context_.ConvertToPcm16(true, pcm);
  for (u32 i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].in);
    EXPECT_EQ(static_cast<s16>(pcm[i * 4] << 8 | pcm[i * 4 + 1]), cases[i].out);
    EXPECT_EQ(static_cast<s16>(pcm[i * 4 + 2] << 8 | pcm[i * 4 + 3]), -8192);  // -8191.75
  }
  // Mono stores channel 0 only, 1024 bytes.
  std::memset(pcm, 0xEE, sizeof(pcm));
  context_.ConvertToPcm16(false, pcm);
  EXPECT_EQ(pcm[0], 0x7F);
  EXPECT_EQ(pcm[1], 0xFF);
  EXPECT_EQ(pcm[2], 0x80);
  EXPECT_EQ(pcm[3], 0x01);
  EXPECT_EQ(pcm[1024], 0xEE);
}

TEST_F(XmaFrameStepTest, FailuresLogTheirMessagesAndChangeWhatTheTableSays) {
  const std::vector<BitString> frames(2, SilentFrame(1, 300));
  {
    log::CaptureSink sink;
    XMAContextRecord r = Stream(StreamPackets(frames), false, 0);
    const XMAContextRecord before = r;
    Step(r);
    EXPECT_TRUE(sink.Contains("XMAContext 0: Received 0 for output_buffer_block_count!"));
    EXPECT_EQ(std::memcmp(&r, &before, sizeof(r)), 0);
  }
  {
    log::CaptureSink sink;
    XMAContextRecord r = Stream(StreamPackets(frames), false);
    r.set_input_buffer_read_offset(kStreamPacketBits + 32);
    Step(r);
    EXPECT_TRUE(sink.Contains("XMAContext 0: Invalid packet index, input read offset 16416"));
    EXPECT_EQ(r.input_buffer_read_offset(), kStreamPacketBits + 32);
  }
  {
    // A length of 0 at the read offset, with a following packet to read it from.
    log::CaptureSink sink;
    std::vector<u8> packets = Packet(1, 0, 0, 0, SilentFrame(1, 300));
    const std::vector<u8> next = Packet(0, 0x7FFF, 0, 0, {});
    packets.insert(packets.end(), next.begin(), next.end());
    XMAContextRecord r = Stream(packets, false);
    r.set_input_buffer_read_offset(332);
    Step(r);
    EXPECT_TRUE(sink.Contains("XMAContext 0: There are no bits to copy!"));
    EXPECT_EQ(r.input_buffer_0_valid(), 0u);
  }
  {
    // The frame continues in the other buffer, marked valid with a null address.
    constexpr u32 kPayloadBits = 2044 * 8;
    log::CaptureSink sink;
    XMAContextRecord r = Stream(
        Packet(1, kPayloadBits - 300, 1, 0, Concat({BitString(kPayloadBits - 300, 0), SilentFrame(1, 600)})), false);
    r.set_input_buffer_1_valid(1);
    Step(r);
    EXPECT_TRUE(sink.Contains("XMAContext 0: Buffer marked valid but has null pointer!"));
    EXPECT_EQ(r.error_status(), 4u);
  }
  {
    // Input buffers outside the physical view count as missing.
    XMAContextRecord r = Stream(StreamPackets(frames), false);
    r.set_input_buffer_0_ptr(0x1FFFFC00);
    Step(r);
    EXPECT_EQ(r.input_buffer_0_valid(), 0u);
  }
}

}  // namespace
}  // namespace kiv::apu
