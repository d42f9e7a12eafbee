#include "kernel/xecrypt/sha256.h"

#include <bit>
#include <cstring>

#include "base/endian.h"
#include "kernel/xecrypt/block_buffer.h"
#include "kernel/xecrypt/cpu_features.h"
#include "kernel/xecrypt/digest_output.h"
#include "kernel/xecrypt/sha256_constants.h"
#include "kernel/xecrypt/sha_compress.h"

namespace kiv::kernel::xecrypt {

void Sha256CompressPortable(u32 h[8], const u8* data, size_t blocks) noexcept {
  for (; blocks != 0; --blocks, data += kSha256BlockSize) {
    u32 w[64];
    for (int t = 0; t < 16; ++t) w[t] = LoadBE<u32>(data + 4 * t);
    for (int t = 16; t < 64; ++t) {
      const u32 s0 = std::rotr(w[t - 15], 7) ^ std::rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const u32 s1 = std::rotr(w[t - 2], 17) ^ std::rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
#pragma GCC unroll 64
    for (int t = 0; t < 64; ++t) {
      const u32 t1 = hh + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + (g ^ (e & (f ^ g))) +
                     kSha256RoundConstants[t] + w[t];
      const u32 t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) | (c & (a | b)));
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

void Sha256Compress(u32 h[8], const u8* data, size_t blocks) noexcept {
  if (GetCpuFeatures().sha) {
    Sha256CompressShaNi(h, data, blocks);
  } else {
    Sha256CompressPortable(h, data, blocks);
  }
}

void Sha256Init(Sha256Context& context) noexcept {
  context = Sha256Context{};
  constexpr u32 kInitial[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                               0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
  std::memcpy(context.h, kInitial, sizeof(kInitial));
}

void Sha256Update(Sha256Context& context, const u8* data, u32 length) noexcept {
  const u32 pending = (context.count / 8) % kSha256BlockSize;
  // The increment is computed in 32 bits; since 2^29 is a multiple of the block size, the pending
  // position stays right however the count wraps.
  context.count += length * 8;
  AppendToBlocks(context.block, pending, data, length,
                 [&](const u8* blocks, size_t count) { Sha256Compress(context.h, blocks, count); });
}

void Sha256Final(Sha256Context& context, u8* digest, u32 length) noexcept {
  const u32 pending = (context.count / 8) % kSha256BlockSize;
  u8 last[2 * kSha256BlockSize] = {};
  std::memcpy(last, context.block, pending);
  last[pending] = 0x80;
  const u32 blocks = pending < 56 ? 1 : 2;
  StoreBE<u32>(last + blocks * kSha256BlockSize - 4, context.count);
  Sha256Compress(context.h, last, blocks);
  WriteDigestBE(context.h, 8, digest, length);
}

void Sha256Digest(const u8* data1, u32 length1, const u8* data2, u32 length2, const u8* data3, u32 length3,
                  u8* digest, u32 length) noexcept {
  DigestOfSpans<Sha256Context, Sha256Init, Sha256Update, Sha256Final>(data1, length1, data2, length2, data3, length3,
                                                              digest, length);
}

}  // namespace kiv::kernel::xecrypt
