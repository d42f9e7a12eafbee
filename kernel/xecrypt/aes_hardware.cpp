// AES on the processor's AES instructions. The functions carry their own target attribute, so the
// rest of the module builds for the baseline processor; they are reached only through the engine
// record, which exists only where the processor has the instructions.
#include <immintrin.h>

#include "kernel/xecrypt/aes_engine.h"
#include "kernel/xecrypt/cpu_features.h"

#define KIV_AES_TARGET __attribute__((target("aes,sse4.1")))

namespace kiv::kernel::xecrypt {
namespace {

KIV_AES_TARGET inline __m128i Load(const u8* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
KIV_AES_TARGET inline void Store(u8* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

KIV_AES_TARGET void HwEncryptBlock(const u8* rk, u32 rounds, const u8* in, u8* out) {
  __m128i x = _mm_xor_si128(Load(in), Load(rk));
  for (u32 r = 1; r < rounds; ++r) x = _mm_aesenc_si128(x, Load(rk + 16 * r));
  Store(out, _mm_aesenclast_si128(x, Load(rk + 16 * rounds)));
}

KIV_AES_TARGET void HwDecryptBlock(const u8* rk, u32 rounds, const u8* in, u8* out) {
  __m128i x = _mm_xor_si128(Load(in), Load(rk));
  for (u32 r = 1; r < rounds; ++r) x = _mm_aesdec_si128(x, Load(rk + 16 * r));
  Store(out, _mm_aesdeclast_si128(x, Load(rk + 16 * rounds)));
}

// The chained loops keep every round key in a register, so they are instantiated per round count.
template <u32 Rounds>
KIV_AES_TARGET void CbcEncryptRounds(const u8* rk, const u8* in, size_t blocks, u8* out, u8* feed) {
  __m128i k[Rounds + 1];
  for (u32 r = 0; r <= Rounds; ++r) k[r] = Load(rk + 16 * r);
  __m128i chain = Load(feed);
  for (size_t b = 0; b < blocks; ++b) {
    __m128i x = _mm_xor_si128(_mm_xor_si128(Load(in + 16 * b), chain), k[0]);
    for (u32 r = 1; r < Rounds; ++r) x = _mm_aesenc_si128(x, k[r]);
    chain = _mm_aesenclast_si128(x, k[Rounds]);
    Store(out + 16 * b, chain);
  }
  Store(feed, chain);
}

// Decryption has no chain through the cipher, so eight blocks are in flight at once. All eight
// inputs are loaded before any output is stored, which keeps an in-place call exact.
template <u32 Rounds>
KIV_AES_TARGET void CbcDecryptRounds(const u8* rk, const u8* in, size_t blocks, u8* out, u8* feed) {
  __m128i k[Rounds + 1];
  for (u32 r = 0; r <= Rounds; ++r) k[r] = Load(rk + 16 * r);
  __m128i chain = Load(feed);
  size_t b = 0;
  for (; b + 8 <= blocks; b += 8) {
    __m128i c[8];
    __m128i x[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      c[i] = Load(in + 16 * (b + i));
      x[i] = _mm_xor_si128(c[i], k[0]);
    }
#pragma GCC unroll 14
    for (u32 r = 1; r < Rounds; ++r) {
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) x[i] = _mm_aesdec_si128(x[i], k[r]);
    }
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) x[i] = _mm_aesdeclast_si128(x[i], k[Rounds]);
    Store(out + 16 * b, _mm_xor_si128(x[0], chain));
#pragma GCC unroll 8
    for (int i = 1; i < 8; ++i) Store(out + 16 * (b + i), _mm_xor_si128(x[i], c[i - 1]));
    chain = c[7];
  }
  for (; b < blocks; ++b) {
    __m128i c = Load(in + 16 * b);
    __m128i x = _mm_xor_si128(c, k[0]);
    for (u32 r = 1; r < Rounds; ++r) x = _mm_aesdec_si128(x, k[r]);
    Store(out + 16 * b, _mm_xor_si128(_mm_aesdeclast_si128(x, k[Rounds]), chain));
    chain = c;
  }
  Store(feed, chain);
}

KIV_AES_TARGET void HwCbcEncrypt(const u8* rk, u32 rounds, const u8* in, size_t blocks, u8* out, u8* feed) {
  switch (rounds) {
    case 10: return CbcEncryptRounds<10>(rk, in, blocks, out, feed);
    case 12: return CbcEncryptRounds<12>(rk, in, blocks, out, feed);
    default: return CbcEncryptRounds<14>(rk, in, blocks, out, feed);
  }
}

KIV_AES_TARGET void HwCbcDecrypt(const u8* rk, u32 rounds, const u8* in, size_t blocks, u8* out, u8* feed) {
  switch (rounds) {
    case 10: return CbcDecryptRounds<10>(rk, in, blocks, out, feed);
    case 12: return CbcDecryptRounds<12>(rk, in, blocks, out, feed);
    default: return CbcDecryptRounds<14>(rk, in, blocks, out, feed);
  }
}

template <int Rcon>
KIV_AES_TARGET inline __m128i NextRoundKey(__m128i key) {
  __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(key, Rcon), 0xFF);
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

// ek[0..10] at 0, then ek[10], InvMixColumns(ek[9]) .. InvMixColumns(ek[1]), ek[0] from byte 176.
KIV_AES_TARGET void HwExpand128(const u8* key, u8* state) {
  __m128i k[11];
  k[0] = Load(key);
  k[1] = NextRoundKey<0x01>(k[0]);
  k[2] = NextRoundKey<0x02>(k[1]);
  k[3] = NextRoundKey<0x04>(k[2]);
  k[4] = NextRoundKey<0x08>(k[3]);
  k[5] = NextRoundKey<0x10>(k[4]);
  k[6] = NextRoundKey<0x20>(k[5]);
  k[7] = NextRoundKey<0x40>(k[6]);
  k[8] = NextRoundKey<0x80>(k[7]);
  k[9] = NextRoundKey<0x1B>(k[8]);
  k[10] = NextRoundKey<0x36>(k[9]);
  for (int r = 0; r <= 10; ++r) Store(state + 16 * r, k[r]);
  Store(state + 176, k[10]);
  for (int i = 1; i < 10; ++i) Store(state + 176 + 16 * i, _mm_aesimc_si128(k[10 - i]));
  Store(state + 336, k[0]);
}

constexpr AesEngine kHardwareEngine{&HwEncryptBlock, &HwDecryptBlock, &HwCbcEncrypt, &HwCbcDecrypt, &HwExpand128};

}  // namespace

const AesEngine* AesHardwareEngine() noexcept { return GetCpuFeatures().aes ? &kHardwareEngine : nullptr; }

const AesEngine& AesSelectedEngine() noexcept {
  static const AesEngine& selected = AesHardwareEngine() ? *AesHardwareEngine() : AesTableEngine();
  return selected;
}

}  // namespace kiv::kernel::xecrypt
