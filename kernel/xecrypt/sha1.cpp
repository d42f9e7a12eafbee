#include "kernel/xecrypt/sha1.h"

#include <bit>
#include <cstring>

#include "base/endian.h"
#include "kernel/xecrypt/block_buffer.h"
#include "kernel/xecrypt/cpu_features.h"
#include "kernel/xecrypt/digest_output.h"
#include "kernel/xecrypt/sha_compress.h"

namespace kiv::kernel::xecrypt {

void Sha1CompressPortable(u32 h[5], const u8* data, size_t blocks) noexcept {
  for (; blocks != 0; --blocks, data += kSha1BlockSize) {
    u32 w[16];
    for (int t = 0; t < 16; ++t) w[t] = LoadBE<u32>(data + 4 * t);
    u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    auto step = [&](u32 f, u32 k, u32 word) {
      const u32 temp = std::rotl(a, 5) + f + e + k + word;
      e = d;
      d = c;
      c = std::rotl(b, 30);
      b = a;
      a = temp;
    };
    // The schedule lives in a 16-word ring: word t replaces word t - 16.
    auto next = [&](int t) {
      u32& slot = w[t & 15];
      slot = std::rotl(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ slot, 1);
      return slot;
    };
#pragma GCC unroll 16
    for (int t = 0; t < 16; ++t) step(d ^ (b & (c ^ d)), 0x5A827999, w[t]);
#pragma GCC unroll 4
    for (int t = 16; t < 20; ++t) step(d ^ (b & (c ^ d)), 0x5A827999, next(t));
#pragma GCC unroll 20
    for (int t = 20; t < 40; ++t) step(b ^ c ^ d, 0x6ED9EBA1, next(t));
#pragma GCC unroll 20
    for (int t = 40; t < 60; ++t) step((b & c) | (d & (b | c)), 0x8F1BBCDC, next(t));
#pragma GCC unroll 20
    for (int t = 60; t < 80; ++t) step(b ^ c ^ d, 0xCA62C1D6, next(t));
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
}

void Sha1Compress(u32 h[5], const u8* data, size_t blocks) noexcept {
  if (GetCpuFeatures().sha) {
    Sha1CompressShaNi(h, data, blocks);
  } else {
    Sha1CompressPortable(h, data, blocks);
  }
}

void Sha1Init(Sha1Context& context) noexcept {
  context = Sha1Context{};
  context.h[0] = 0x67452301;
  context.h[1] = 0xEFCDAB89;
  context.h[2] = 0x98BADCFE;
  context.h[3] = 0x10325476;
  context.h[4] = 0xC3D2E1F0;
}

void Sha1Update(Sha1Context& context, const u8* data, u32 length) noexcept {
  const u32 pending = context.count % kSha1BlockSize;
  // A count that wraps at 2^32 stays on the block grid: 2^32 is a multiple of 64.
  context.count += length;
  AppendToBlocks(context.block, pending, data, length,
                 [&](const u8* blocks, size_t count) { Sha1Compress(context.h, blocks, count); });
}

void Sha1Final(Sha1Context& context, u8* digest, u32 length) noexcept {
  const u32 message_bytes = context.count;
  // 0x80, zeros up to 56 modulo 64, four zero bytes and the low 32 bits of the bit count: all of it
  // through the update path, so the count rises to the next block boundary.
  u8 padding[kSha1BlockSize + 8] = {0x80};
  const u32 pad = ((55 - message_bytes) % kSha1BlockSize) + 1;
  StoreBE<u32>(padding + pad + 4, message_bytes * 8);
  Sha1Update(context, padding, pad + 8);
  WriteDigestBE(context.h, 5, digest, length);
}

void Sha1Digest(const u8* data1, u32 length1, const u8* data2, u32 length2, const u8* data3, u32 length3,
                u8* digest, u32 length) noexcept {
  DigestOfSpans<Sha1Context, Sha1Init, Sha1Update, Sha1Final>(data1, length1, data2, length2, data3, length3,
                                                    digest, length);
}

}  // namespace kiv::kernel::xecrypt
