/*
 * Converts planar float samples to 16-bit PCM, one at a time or in vector runs.
 * ConvertSamplesToPcm16 picks the AVX2 or the SSE2 path by a flag read once at start-up; both
 * scale, clamp, pack to 16 bits, interleave if there is a right channel, and swap bytes last.
 * ToPcm16 applies the same arithmetic but returns host byte order, so its caller does any swap.
 */
#include "apu/pcm16_conversion.h"

#include <algorithm>
#include <cmath>

#include <immintrin.h>

namespace kiv::apu {

namespace {

// Four samples scaled, NaN to 0 and clamped, as 32-bit integers in the current rounding mode.
__m128i ToInt32x4(const float* samples) noexcept {
  const __m128 scaled = _mm_mul_ps(_mm_loadu_ps(samples), _mm_set1_ps(32767.0f));
  // A NaN compares unordered with itself, which gives an all-zero mask and so the value 0.
  const __m128 ordered = _mm_and_ps(scaled, _mm_cmpord_ps(scaled, scaled));
  // Clamped while still float, because the conversion turns any value out of 32-bit range into the
  // most negative integer, even a large positive one.
  const __m128 clamped = _mm_min_ps(_mm_max_ps(ordered, _mm_set1_ps(-32768.0f)), _mm_set1_ps(32767.0f));
  return _mm_cvtps_epi32(clamped);
}
__m128i ToPcm16x8(const float* samples) noexcept {
  return _mm_packs_epi32(ToInt32x4(samples), ToInt32x4(samples + 4));
}
// Swaps within each 16-bit lane: 0x1234 becomes 0x3412.
__m128i SwapBytes16(__m128i v) noexcept { return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)); }

[[gnu::target("avx2")]] __m256i ToInt32x8(const float* samples) noexcept {
  const __m256 scaled = _mm256_mul_ps(_mm256_loadu_ps(samples), _mm256_set1_ps(32767.0f));
  const __m256 ordered = _mm256_and_ps(scaled, _mm256_cmp_ps(scaled, scaled, _CMP_ORD_Q));
  const __m256 clamped =
      _mm256_min_ps(_mm256_max_ps(ordered, _mm256_set1_ps(-32768.0f)), _mm256_set1_ps(32767.0f));
  return _mm256_cvtps_epi32(clamped);
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");

}  // namespace

s16 ToPcm16(float sample) noexcept {
  const float scaled = sample * 32767.0f;
  if (std::isnan(scaled)) return 0;
  // 0.5 scales to 16383.5 and rounds to the even 16384; -1.0 gives -32767, and -2.0 is clamped to
  // -32768.
  return static_cast<s16>(std::nearbyint(std::clamp(scaled, -32768.0f, 32767.0f)));
}

namespace detail {

bool HasAvx2() noexcept { return kHasAvx2; }

void ConvertSamplesToPcm16Sse2(const float* left, const float* right, u32 count, u8* destination) noexcept {
  // Each step handles 8 samples whole, so a count that is no multiple of 8 would read and write
  // past the end.
  for (u32 i = 0; i < count; i += 8) {
    const __m128i l = ToPcm16x8(left + i);
    if (!right) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i * 2), SwapBytes16(l));
      continue;
    }
    const __m128i r = ToPcm16x8(right + i);
    // The low half gives L0 R0 to L3 R3 and the high half the other four pairs, 32 bytes a step.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i * 4), SwapBytes16(_mm_unpacklo_epi16(l, r)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i * 4 + 16), SwapBytes16(_mm_unpackhi_epi16(l, r)));
  }
}

[[gnu::target("avx2")]] void ConvertSamplesToPcm16Avx2(const float* left, const float* right, u32 count,
                                                       u8* destination) noexcept {
  const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,  //
                                        1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
  for (u32 i = 0; i < count; i += kPcm16SampleStep) {
    // The pack works within 128-bit lanes: samples 0-3 and 8-11, then 4-7 and 12-15.
    const __m256i l = _mm256_packs_epi32(ToInt32x8(left + i), ToInt32x8(left + i + 8));
    if (!right) {
      // 0xD8 picks the 64-bit quarters 0, 2, 1, 3, which puts samples 4-7 back before 8-11. Mono
      // needs this, as no interleaving restores the order.
      const __m256i ordered = _mm256_permute4x64_epi64(l, 0xD8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i * 2), _mm256_shuffle_epi8(ordered, swap));
      continue;
    }
    const __m256i r = _mm256_packs_epi32(ToInt32x8(right + i), ToInt32x8(right + i + 8));
    // Interleaving within the lanes brings samples 0-7, then 8-15, out in order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i * 4),
                        _mm256_shuffle_epi8(_mm256_unpacklo_epi16(l, r), swap));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i * 4 + 32),
                        _mm256_shuffle_epi8(_mm256_unpackhi_epi16(l, r), swap));
  }
}

}  // namespace detail

void ConvertSamplesToPcm16(const float* left, const float* right, u32 count, u8* destination) noexcept {
  if (kHasAvx2) {
    detail::ConvertSamplesToPcm16Avx2(left, right, count, destination);
  } else {
    detail::ConvertSamplesToPcm16Sse2(left, right, count, destination);
  }
}

}  // namespace kiv::apu
