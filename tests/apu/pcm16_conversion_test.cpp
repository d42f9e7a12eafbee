// Conversion to big-endian 16-bit PCM: every vector path this machine runs against the expected
// values, at every sample position of a frame, mono and stereo, whole and in two runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "apu/pcm16_conversion.h"
#include "pcm16_cases.h"

namespace kiv::apu {
namespace {

using pcm16_test::kCaseCount;
using pcm16_test::kCases;

s16 At(const u8* pcm, u32 index) { return static_cast<s16>(pcm[index * 2] << 8 | pcm[index * 2 + 1]); }

TEST(Pcm16ConversionTest, EveryPathConvertsEverySampleOfAFrame) {
  using Path = void (*)(const float*, const float*, u32, u8*);
  std::vector<std::pair<const char*, Path>> paths = {{"sse2", &detail::ConvertSamplesToPcm16Sse2},
                                                     {"dispatched", &ConvertSamplesToPcm16}};
  if (detail::HasAvx2()) paths.emplace_back("avx2", &detail::ConvertSamplesToPcm16Avx2);

  std::vector<float> left(kPcm16FrameSamples), right(kPcm16FrameSamples);
  for (u32 i = 0; i < kPcm16FrameSamples; ++i) {
    left[i] = kCases[i % kCaseCount].in;
    right[i] = kCases[(i * 7 + 3) % kCaseCount].in;  // a different case beside each left sample
  }
  for (const auto& [name, convert] : paths) {
    SCOPED_TRACE(name);
    std::vector<u8> stereo(2 * 2 * kPcm16FrameSamples + 1, 0xEE);
    convert(left.data(), right.data(), kPcm16FrameSamples, stereo.data());
    for (u32 i = 0; i < kPcm16FrameSamples; ++i) {
      ASSERT_EQ(At(stereo.data(), 2 * i), kCases[i % kCaseCount].out) << "left " << i;
      ASSERT_EQ(At(stereo.data(), 2 * i + 1), kCases[(i * 7 + 3) % kCaseCount].out) << "right " << i;
    }
    EXPECT_EQ(stereo.back(), 0xEE);

    std::vector<u8> mono(2 * kPcm16FrameSamples + 1, 0xEE);
    convert(left.data(), nullptr, kPcm16FrameSamples, mono.data());
    for (u32 i = 0; i < kPcm16FrameSamples; ++i) ASSERT_EQ(At(mono.data(), i), kCases[i % kCaseCount].out) << i;
    EXPECT_EQ(mono.back(), 0xEE);  // 1024 bytes and no more

    // A run from the middle of the planes, and one step alone, write just their own samples.
    constexpr u32 kFrom = 192;
    std::vector<u8> run(4 * (kPcm16FrameSamples - kFrom) + 1, 0xEE);
    convert(left.data() + kFrom, right.data() + kFrom, kPcm16FrameSamples - kFrom, run.data());
    EXPECT_TRUE(std::equal(run.begin(), run.end() - 1, stereo.begin() + 4 * kFrom));
    EXPECT_EQ(run.back(), 0xEE);
    std::vector<u8> step(2 * kPcm16SampleStep + 1, 0xEE);
    convert(left.data() + kFrom, nullptr, kPcm16SampleStep, step.data());
    EXPECT_TRUE(std::equal(step.begin(), step.end() - 1, mono.begin() + 2 * kFrom));
    EXPECT_EQ(step.back(), 0xEE);
  }
  // The single-sample form of short frames agrees.
  for (const auto& c : kCases) EXPECT_EQ(ToPcm16(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kiv::apu
