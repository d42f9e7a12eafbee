#include "kernel/xecrypt/sha512.h"

#include <bit>
#include <cstring>

#include "base/endian.h"
#include "kernel/xecrypt/block_buffer.h"
#include "kernel/xecrypt/digest_output.h"

namespace kiv::kernel::xecrypt {
namespace {

constexpr u64 kRoundConstants[80] = {
    0x428A2F98D728AE22, 0x7137449123EF65CD, 0xB5C0FBCFEC4D3B2F, 0xE9B5DBA58189DBBC, 0x3956C25BF348B538,
    0x59F111F1B605D019, 0x923F82A4AF194F9B, 0xAB1C5ED5DA6D8118, 0xD807AA98A3030242, 0x12835B0145706FBE,
    0x243185BE4EE4B28C, 0x550C7DC3D5FFB4E2, 0x72BE5D74F27B896F, 0x80DEB1FE3B1696B1, 0x9BDC06A725C71235,
    0xC19BF174CF692694, 0xE49B69C19EF14AD2, 0xEFBE4786384F25E3, 0x0FC19DC68B8CD5B5, 0x240CA1CC77AC9C65,
    0x2DE92C6F592B0275, 0x4A7484AA6EA6E483, 0x5CB0A9DCBD41FBD4, 0x76F988DA831153B5, 0x983E5152EE66DFAB,
    0xA831C66D2DB43210, 0xB00327C898FB213F, 0xBF597FC7BEEF0EE4, 0xC6E00BF33DA88FC2, 0xD5A79147930AA725,
    0x06CA6351E003826F, 0x142929670A0E6E70, 0x27B70A8546D22FFC, 0x2E1B21385C26C926, 0x4D2C6DFC5AC42AED,
    0x53380D139D95B3DF, 0x650A73548BAF63DE, 0x766A0ABB3C77B2A8, 0x81C2C92E47EDAEE6, 0x92722C851482353B,
    0xA2BFE8A14CF10364, 0xA81A664BBC423001, 0xC24B8B70D0F89791, 0xC76C51A30654BE30, 0xD192E819D6EF5218,
    0xD69906245565A910, 0xF40E35855771202A, 0x106AA07032BBD1B8, 0x19A4C116B8D2D0C8, 0x1E376C085141AB53,
    0x2748774CDF8EEB99, 0x34B0BCB5E19B48A8, 0x391C0CB3C5C95A63, 0x4ED8AA4AE3418ACB, 0x5B9CCA4F7763E373,
    0x682E6FF3D6B2B8A3, 0x748F82EE5DEFB2FC, 0x78A5636F43172F60, 0x84C87814A1F0AB72, 0x8CC702081A6439EC,
    0x90BEFFFA23631E28, 0xA4506CEBDE82BDE9, 0xBEF9A3F7B2C67915, 0xC67178F2E372532B, 0xCA273ECEEA26619C,
    0xD186B8C721C0C207, 0xEADA7DD6CDE0EB1E, 0xF57D4F7FEE6ED178, 0x06F067AA72176FBA, 0x0A637DC5A2C898A6,
    0x113F9804BEF90DAE, 0x1B710B35131C471B, 0x28DB77F523047D84, 0x32CAAB7B40C72493, 0x3C9EBE0A15C9BEBC,
    0x431D67C49C100D4C, 0x4CC5D4BECB3E42B6, 0x597F299CFC657E2A, 0x5FCB6FAB3AD6FAEC, 0x6C44198C4A475817,
};

constexpr u64 kSha512Initial[8] = {0x6A09E667F3BCC908, 0xBB67AE8584CAA73B, 0x3C6EF372FE94F82B,
                                   0xA54FF53A5F1D36F1, 0x510E527FADE682D1, 0x9B05688C2B3E6C1F,
                                   0x1F83D9ABFB41BD6B, 0x5BE0CD19137E2179};
constexpr u64 kSha384Initial[8] = {0xCBBB9D5DC1059ED8, 0x629A292A367CD507, 0x9159015A3070DD17,
                                   0x152FECD8F70E5939, 0x67332667FFC00B31, 0x8EB44A8768581511,
                                   0xDB0C2E0D64F98FA7, 0x47B5481DBEFA4FA4};

void InitWith(Sha512Context& context, const u64 (&initial)[8]) noexcept {
  context = Sha512Context{};
  std::memcpy(context.h, initial, sizeof(initial));
}

void FinalWords(Sha512Context& context, u8* digest, u32 length, size_t words) noexcept {
  const u32 pending = static_cast<u32>((context.count / 8) % kSha512BlockSize);
  u8 last[2 * kSha512BlockSize] = {};
  std::memcpy(last, context.block, pending);
  last[pending] = 0x80;
  const u32 blocks = pending < 112 ? 1 : 2;
  // The 16-byte length field: eight zero bytes, then the 64-bit bit count.
  StoreBE<u64>(last + blocks * kSha512BlockSize - 8, context.count);
  Sha512Compress(context.h, last, blocks);
  WriteDigestBE(context.h, words, digest, length);
}

}  // namespace

void Sha512Compress(u64 h[8], const u8* data, size_t blocks) noexcept {
  for (; blocks != 0; --blocks, data += kSha512BlockSize) {
    u64 w[16];
    for (int t = 0; t < 16; ++t) w[t] = LoadBE<u64>(data + 8 * t);
    u64 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    // The schedule lives in a 16-word ring: word t replaces word t - 16.
#pragma GCC unroll 80
    for (int t = 0; t < 80; ++t) {
      u64 word;
      if (t < 16) {
        word = w[t];
      } else {
        const u64 w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
        const u64 s0 = std::rotr(w15, 1) ^ std::rotr(w15, 8) ^ (w15 >> 7);
        const u64 s1 = std::rotr(w2, 19) ^ std::rotr(w2, 61) ^ (w2 >> 6);
        word = w[t & 15] += s0 + w[(t - 7) & 15] + s1;
      }
      const u64 t1 = hh + (std::rotr(e, 14) ^ std::rotr(e, 18) ^ std::rotr(e, 41)) + (g ^ (e & (f ^ g))) +
                     kRoundConstants[t] + word;
      const u64 t2 = (std::rotr(a, 28) ^ std::rotr(a, 34) ^ std::rotr(a, 39)) + ((a & b) | (c & (a | b)));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
  }
}

void Sha512Init(Sha512Context& context) noexcept { InitWith(context, kSha512Initial); }
void Sha384Init(Sha512Context& context) noexcept { InitWith(context, kSha384Initial); }

void Sha512Update(Sha512Context& context, const u8* data, u32 length) noexcept {
  const u32 pending = static_cast<u32>((context.count / 8) % kSha512BlockSize);
  // The increment is computed in 32 bits, as the console does; 2^29 is a multiple of the block size,
  // so the pending position stays right.
  context.count += static_cast<u32>(length * 8);
  AppendToBlocks(context.block, pending, data, length,
                 [&](const u8* blocks, size_t count) { Sha512Compress(context.h, blocks, count); });
}

void Sha512Final(Sha512Context& context, u8* digest, u32 length) noexcept { FinalWords(context, digest, length, 8); }
void Sha384Final(Sha512Context& context, u8* digest, u32 length) noexcept { FinalWords(context, digest, length, 6); }

void Sha512Digest(const u8* data1, u32 length1, const u8* data2, u32 length2, const u8* data3, u32 length3,
                  u8* digest, u32 length) noexcept {
  DigestOfSpans<Sha512Context, Sha512Init, Sha512Update, Sha512Final>(data1, length1, data2, length2, data3,
                                                                        length3, digest, length);
}

void Sha384Digest(const u8* data1, u32 length1, const u8* data2, u32 length2, const u8* data3, u32 length3,
                  u8* digest, u32 length) noexcept {
  DigestOfSpans<Sha512Context, Sha384Init, Sha384Update, Sha384Final>(data1, length1, data2, length2, data3,
                                                                        length3, digest, length);
}

}  // namespace kiv::kernel::xecrypt
