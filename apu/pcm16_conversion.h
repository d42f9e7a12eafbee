#pragma once
// One decoded frame's float samples as the big-endian 16-bit PCM that XMA output rings hold:
// scaled by 32767, NaN to 0, saturated, rounded to nearest even (the default rounding mode);
// stereo interleaves left and right.
#include "base/types.h"

namespace kiv::apu {

inline constexpr u32 kPcm16FrameSamples = 512;

// One sample, for frames shorter than kPcm16FrameSamples.
s16 ToPcm16(float sample) noexcept;

// A whole frame of planar samples; `right` null for mono. Writes 1024 bytes per channel.
void ConvertFrameToPcm16(const float* left, const float* right, u8* destination) noexcept;

namespace detail {
// The vector paths behind ConvertFrameToPcm16, for tests to hold against each other.
bool HasAvx2() noexcept;
void ConvertFrameToPcm16Sse2(const float* left, const float* right, u8* destination) noexcept;
void ConvertFrameToPcm16Avx2(const float* left, const float* right, u8* destination) noexcept;
}  // namespace detail

}  // namespace kiv::apu
