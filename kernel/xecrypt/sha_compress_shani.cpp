// SHA-1 and SHA-256 block functions on the processor's SHA instructions. Only this file is built for
// them (per function, through the target attribute); callers reach it after the CPU-feature check.
#include <immintrin.h>

#include <utility>

#include "kernel/xecrypt/sha256_constants.h"
#include "kernel/xecrypt/sha_compress.h"

namespace kiv::kernel::xecrypt {
namespace {

#define KIV_SHA_TARGET __attribute__((target("sha,sse4.1")))

// Four SHA-1 rounds per step: group g (0 to 19) of message words, round function g / 5.
template <int G>
KIV_SHA_TARGET inline void Sha1Group(__m128i& abcd, __m128i& e_source, __m128i (&w)[4], __m128i e0) {
  if constexpr (G >= 4) {
    // w[g] = msg2(msg1(w[g-4], w[g-3]) ^ w[g-2], w[g-1]).
    __m128i t = _mm_sha1msg1_epu32(w[G % 4], w[(G + 1) % 4]);
    t = _mm_xor_si128(t, w[(G + 2) % 4]);
    w[G % 4] = _mm_sha1msg2_epu32(t, w[(G + 3) % 4]);
  }
  __m128i e;
  if constexpr (G == 0) {
    e = _mm_add_epi32(e0, w[0]);
  } else {
    e = _mm_sha1nexte_epu32(e_source, w[G % 4]);
  }
  e_source = abcd;
  abcd = _mm_sha1rnds4_epu32(abcd, e, G / 5);
}

template <int... G>
KIV_SHA_TARGET inline void Sha1Groups(__m128i& abcd, __m128i& e_source, __m128i (&w)[4], __m128i e0,
                                      std::integer_sequence<int, G...>) {
  (Sha1Group<G>(abcd, e_source, w, e0), ...);
}

// Four SHA-256 rounds: group g (0 to 15) of message words with its round constants.
template <int G>
KIV_SHA_TARGET inline void Sha256Group(__m128i& abef, __m128i& cdgh, __m128i (&w)[4]) {
  if constexpr (G >= 4) {
    // w[g] = msg2(msg1(w[g-4], w[g-3]) + (w[g-2], w[g-1]) shifted by one word, w[g-1]).
    __m128i t = _mm_sha256msg1_epu32(w[G % 4], w[(G + 1) % 4]);
    t = _mm_add_epi32(t, _mm_alignr_epi8(w[(G + 3) % 4], w[(G + 2) % 4], 4));
    w[G % 4] = _mm_sha256msg2_epu32(t, w[(G + 3) % 4]);
  }
  const __m128i wk = _mm_add_epi32(w[G % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256RoundConstants + 4 * G)));
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
}

template <int... G>
KIV_SHA_TARGET inline void Sha256Groups(__m128i& abef, __m128i& cdgh, __m128i (&w)[4],
                                        std::integer_sequence<int, G...>) {
  (Sha256Group<G>(abef, cdgh, w), ...);
}

}  // namespace

KIV_SHA_TARGET void Sha1CompressShaNi(u32 h[5], const u8* data, size_t blocks) noexcept {
  // Big-endian words, word 0 in the top lane.
  const __m128i byte_order = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
  for (; blocks != 0; --blocks, data += 64) {
    const __m128i abcd_saved = abcd;
    const __m128i e_saved = e0;
    __m128i w[4];
    for (int i = 0; i < 4; ++i) {
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_order);
    }
    __m128i e_source = abcd;
    Sha1Groups(abcd, e_source, w, e0, std::make_integer_sequence<int, 20>{});
    e0 = _mm_sha1nexte_epu32(e_source, e_saved);
    abcd = _mm_add_epi32(abcd, abcd_saved);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1B));
  h[4] = static_cast<u32>(_mm_extract_epi32(e0, 3));
}

KIV_SHA_TARGET void Sha256CompressShaNi(u32 h[8], const u8* data, size_t blocks) noexcept {
  const __m128i byte_order = _mm_set_epi64x(0x0C0D0E0F08090A0BLL, 0x0405060700010203LL);
  // The instructions keep the state as (A, B, E, F) and (C, D, G, H).
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4));
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  for (; blocks != 0; --blocks, data += 64) {
    const __m128i abef_saved = abef;
    const __m128i cdgh_saved = cdgh;
    __m128i w[4];
    for (int i = 0; i < 4; ++i) {
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_order);
    }
    Sha256Groups(abef, cdgh, w, std::make_integer_sequence<int, 16>{});
    abef = _mm_add_epi32(abef, abef_saved);
    cdgh = _mm_add_epi32(cdgh, cdgh_saved);
  }
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace kiv::kernel::xecrypt
