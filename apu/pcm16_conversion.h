#pragma once
// One decoded frame's float samples as the big-endian 16-bit PCM that XMA output rings hold:
// scaled by 32767, NaN to 0, saturated, rounded to nearest even (the default rounding mode);
// stereo interleaves left and right.
#include "base/types.h"

namespace kiv::apu {

inline constexpr u32 kPcm16FrameSamples = 512;
// Runs of planar samples are converted in steps of this many.
inline constexpr u32 kPcm16SampleStep = 16;

// One sample, for frames shorter than kPcm16FrameSamples.
s16 ToPcm16(float sample) noexcept;

// `count` (a multiple of kPcm16SampleStep) planar samples from each channel; `right` null for
// mono. Writes 2 bytes per sample and channel.
void ConvertSamplesToPcm16(const float* left, const float* right, u32 count, u8* destination) noexcept;

namespace detail {
// The vector paths behind ConvertSamplesToPcm16, for tests to hold against each other.
bool HasAvx2() noexcept;
void ConvertSamplesToPcm16Sse2(const float* left, const float* right, u32 count, u8* destination) noexcept;
void ConvertSamplesToPcm16Avx2(const float* left, const float* right, u32 count, u8* destination) noexcept;
}  // namespace detail

}  // namespace kiv::apu
