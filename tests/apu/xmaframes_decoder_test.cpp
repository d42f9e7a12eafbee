// The "xmaframes" raw-frame decoder of our FFmpeg build: packet validation, the first frame, the skip
// accessor, and bit-exact agreement with Debian's stock xma2 decoder on the same frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/xma_frames.h"

namespace kiv::test {
namespace {

// Hand-built packets go through a RawFrameDecoder, and the tests look at its send and receive
// results, the samples per channel and the captured FFmpeg log. SilentFrame and NoisyFrames supply
// frames as bit strings. FramePacket then puts a header byte and padding around a frame so that
// the whole fills complete bytes. XMAFramesGetSkip is asked on the same context after a frame has
// been received. The last test sends one list of frames through both this decoder and a reference
// decoder and compares the floats.
constexpr int kInvalidData = static_cast<int>(0xBEBBB1B7u);

TEST(XmaFramesDecoder, RegisteredWithItsIdAndDescriptor) {
  EXPECT_EQ(AV_CODEC_ID_XMAFRAMES, 0x1580D);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_XMAFRAMES);
  ASSERT_NE(codec, nullptr);
  EXPECT_STREQ(codec->name, "xmaframes");
  EXPECT_EQ(avcodec_find_decoder_by_name("xmaframes"), codec);
  EXPECT_TRUE(codec->capabilities & AV_CODEC_CAP_DR1);
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(AV_CODEC_ID_XMAFRAMES);
  ASSERT_NE(descriptor, nullptr);
  EXPECT_STREQ(descriptor->name, "xmaframes");
  EXPECT_STREQ(descriptor->long_name, "Xbox Media Audio raw frames");
  EXPECT_EQ(descriptor->type, AVMEDIA_TYPE_AUDIO);
  // Compared as a whole, so a further property bit would fail here, while the capability check
  // above masks out one bit and lets others be set.
  EXPECT_EQ(descriptor->props, AV_CODEC_PROP_INTRA_ONLY | AV_CODEC_PROP_LOSSY);
  // The published ids stay where they were.
  EXPECT_EQ(AV_CODEC_ID_XMA2, 0x15050);
  EXPECT_EQ(avcodec_descriptor_get(AV_CODEC_ID_DFPWM)->id, AV_CODEC_ID_DFPWM);
}

TEST(XmaFramesDecoder, RefusesATwoBytePacket) {
  RawFrameDecoder decoder(1);
  FFmpegLogCapture log;
  const std::vector<u8> packet = {0x00, 0x00};
  EXPECT_EQ(decoder.Decode(packet).send, kInvalidData);
  // Exactly one message: a packet refused for its length must not be reported for its sizing as
  // well.
  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_EQ(log.Messages()[0], "XMA Frame is to small, 2 bytes\n");
}

TEST(XmaFramesDecoder, PacketSizeMustMatchItsHeader) {
  // 8 + 3 + 1000 + 5 = 1016 bits = 127 bytes.
  const BitString frame = SilentFrame(1, 1000);
  ASSERT_EQ(frame.size(), 1000u);
  const std::vector<u8> good = FramePacket(frame, 3);
  ASSERT_EQ(good.size(), 127u);
  // The header byte carries the start padding in its top three bits and the end padding in the
  // next three. Here 3 + 1000 leaves 5 bits to fill the last byte.
  EXPECT_EQ(good[0] >> 5, 3);
  EXPECT_EQ((good[0] >> 2) & 7, 5);

  RawFrameDecoder decoder(1);
  FFmpegLogCapture log;
  const RawFrameDecoder::Result accepted = decoder.Decode(good);
  EXPECT_EQ(accepted.send, 0);
  EXPECT_EQ(accepted.receive, 0);
  EXPECT_TRUE(log.Messages().empty());

  // The fourth argument changes only the end padding that the header states. The packet keeps its
  // 127 bytes, or 1016 bits, while the header now adds up to 8 + 3 + 1000 + 4 = 1015.
  const std::vector<u8> lying = FramePacket(frame, 3, 4u);
  ASSERT_EQ(lying.size(), 127u);
  EXPECT_EQ(decoder.Decode(lying).send, kInvalidData);
  ASSERT_FALSE(log.Messages().empty());
  EXPECT_EQ(log.Messages().back(),
            "XMA Frame sizing incorrent: \n   s->buf_bit_size != (8 + padding_start + xma_frame_len + padding_end)\n"
            "=> 1016 != 8 + (3 + 1000 + 4)\n");
}

TEST(XmaFramesDecoder, FirstFrameAfterOpeningGivesFullOutput) {
  for (u32 channels : {1u, 2u}) {
    // A new decoder for each channel count, since only the first frame after opening is of
    // interest. Each channel must already have 512 samples, with nothing held back for a later
    // frame.
    RawFrameDecoder decoder(channels);
    const RawFrameDecoder::Result result = decoder.Decode(FramePacket(SilentFrame(channels, 64), 0));
    ASSERT_EQ(result.receive, 0) << channels;
    ASSERT_EQ(result.channels.size(), channels);
    for (const auto& samples : result.channels) EXPECT_EQ(samples.size(), 512u);
  }
}

TEST(XmaFramesDecoder, ReportsTheSkipsOfTheLastFrame) {
  struct Case {
    FrameSkips skips;
  };
  // -1 stands for no skip. One decoder serves all cases, so a value left over from the frame
  // before would show: the third case expects start to go from 100 back to -1.
  const Case cases[] = {{{-1, -1}}, {{100, -1}}, {{-1, 300}}, {{7, 1023}}};
  RawFrameDecoder decoder(2);
  // 55 is neither -1 nor a skip of any case, so an output that the call leaves unwritten is
  // noticed. Before the first packet both skips must read -1.
  int start = 55;
  int end = 55;
  ASSERT_EQ(XMAFramesGetSkip(decoder.Context(), &start, &end), 0);
  EXPECT_EQ(start, -1);
  EXPECT_EQ(end, -1);
  for (const Case& c : cases) {
    const BitString frame = SilentFrame(2, MinimumSilentFrameBits(2, c.skips) + 40, c.skips);
    ASSERT_FALSE(frame.empty());
    ASSERT_EQ(decoder.Decode(FramePacket(frame, 5)).receive, 0);
    ASSERT_EQ(XMAFramesGetSkip(decoder.Context(), &start, &end), 0);
    EXPECT_EQ(start, c.skips.start);
    EXPECT_EQ(end, c.skips.end);
  }
  // Either pointer may be null.
  EXPECT_EQ(XMAFramesGetSkip(decoder.Context(), nullptr, &end), 0);
  EXPECT_EQ(XMAFramesGetSkip(decoder.Context(), &start, nullptr), 0);
}

// A refused call must leave both outputs alone, which is why they still hold 9 after all three
// refusals.
TEST(XmaFramesDecoder, GetSkipRefusesOtherContexts) {
  int start = 9;
  int end = 9;
  EXPECT_EQ(XMAFramesGetSkip(nullptr, &start, &end), AVERROR(EINVAL));
  // Of the codec's id but without private data.
  AVCodecContext* bare = avcodec_alloc_context3(nullptr);
  bare->codec_id = AV_CODEC_ID_XMAFRAMES;
  ASSERT_EQ(bare->priv_data, nullptr);
  EXPECT_EQ(XMAFramesGetSkip(bare, &start, &end), AVERROR(EINVAL));
  avcodec_free_context(&bare);
  // Another codec id (with private data of its own).
  AVCodecContext* other = avcodec_alloc_context3(nullptr);
  other->codec_id = AV_CODEC_ID_XMA2;
  static int foreign_private_data = 0;
  other->priv_data = &foreign_private_data;
  EXPECT_EQ(XMAFramesGetSkip(other, &start, &end), AVERROR(EINVAL));
  // Cleared before the context is freed, because avcodec_free_context releases priv_data and this
  // points to a static variable.
  other->priv_data = nullptr;
  avcodec_free_context(&other);
  EXPECT_EQ(start, 9);
  EXPECT_EQ(end, 9);
}

std::vector<std::vector<float>> ReferenceDecode(const std::vector<u8>& packets, u32 channels) {
  // The test:: qualifier is needed: an unqualified call would find only this two-argument
  // function, which hides the three-argument one in the enclosing namespace.
  return test::ReferenceDecode(KIV_XMA2_REFERENCE, packets, channels);
}

class XmaFramesOracle : public testing::TestWithParam<u32> {};

TEST_P(XmaFramesOracle, MatchesTheStockXma2DecoderBitForBit) {
  const u32 channels = GetParam();
  constexpr size_t kFrames = 220;
  const std::vector<BitString> frames = NoisyFrames(channels, kFrames, 1234 + channels);

  RawFrameDecoder decoder(channels);
  std::vector<std::vector<float>> ours(channels);
  for (size_t i = 0; i < frames.size(); ++i) {
    // The start padding runs through 0 to 7, so frames begin at every bit offset within a byte;
    // frame 10 gets 2. The reference gets the same frames without this padding, so the output must
    // not depend on it.
    const RawFrameDecoder::Result result = decoder.Decode(FramePacket(frames[i], static_cast<u32>(i % 8)));
    ASSERT_EQ(result.receive, 0) << "frame " << i;
    for (u32 c = 0; c < channels; ++c) ours[c].insert(ours[c].end(), result.channels[c].begin(), result.channels[c].end());
  }
  // Two silent outputs would also compare equal, so the first channel must hold at least one
  // sample that is not zero.
  bool any_sound = false;
  for (float sample : ours[0]) any_sound |= sample != 0.0f;
  EXPECT_TRUE(any_sound);

  const std::vector<std::vector<float>> reference = ReferenceDecode(Xma2Packets(frames), channels);
  // The stock decoder drops its first frame and starts its stream output 64 samples into the next:
  // our sample n + 576 is its sample n. At least 200 whole frames are compared.
  constexpr size_t kLag = 576;
  for (u32 c = 0; c < channels; ++c) {
    // 220 frames of 512 samples make 112640; less the lag of 576 that leaves 112064, above the
    // required 102400. The shorter side sets the length, so the reference may end earlier.
    const size_t compared = std::min(ours[c].size() - kLag, reference[c].size());
    ASSERT_GE(compared, 200u * 512u);
    // Comparing bytes is stricter than comparing floats: 0.0f and -0.0f would count as different.
    EXPECT_EQ(std::memcmp(ours[c].data() + kLag, reference[c].data(), compared * sizeof(float)), 0)
        << "channel " << c;
  }
}

INSTANTIATE_TEST_SUITE_P(MonoAndStereo, XmaFramesOracle, testing::Values(1u, 2u));

}  // namespace
}  // namespace kiv::test
