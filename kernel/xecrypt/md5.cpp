/*
 * Computes MD5 over a message that may arrive in pieces. Update passes whole blocks to the
 * compression function and keeps the remainder in the context's block buffer; Final sends the
 * padding through that same Update, then writes the chaining words out little-endian. The context
 * counts bytes, and that count modulo 64 is the number of buffered bytes, so count and buffer have
 * to change together. Init must come first, and a finished context needs it again.
 */
#include "kernel/xecrypt/md5.h"

#include <bit>
#include <cstring>

#include "kernel/xecrypt/block_buffer.h"
#include "kernel/xecrypt/digest_output.h"

namespace kiv::kernel::xecrypt {
namespace {

// The memcpy allows `p` at any alignment. Bytes 01 02 03 04 load as 0x04030201 on either host byte
// order.
inline u32 LoadLE32(const u8* p) noexcept {
  u32 v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void StoreLE32(u8* p, u32 v) noexcept {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

// One step: a = b + rotl(a + f + word + k, s).
template <typename F>
[[gnu::always_inline]] inline void Step(F f, u32& a, u32 b, u32 c, u32 d, u32 word, u32 k, int s) noexcept {
  // Sums wrap modulo 2^32, as MD5 requires. Only `a` changes, so callers rotate the argument order
  // instead of moving values between registers.
  a = b + std::rotl(a + f(b, c, d) + word + k, s);
}

// A bitwise choice without a branch: where x has a 1 the result is y, elsewhere z.
constexpr auto F = [](u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); };
// The same choice with z as selector: x where z has a 1, y elsewhere.
constexpr auto G = [](u32 x, u32 y, u32 z) { return y ^ (z & (x ^ y)); };
constexpr auto H = [](u32 x, u32 y, u32 z) { return x ^ y ^ z; };
constexpr auto I = [](u32 x, u32 y, u32 z) { return y ^ (x | ~z); };

}  // namespace

void Md5Compress(u32 h[4], const u8* data, size_t blocks) noexcept {
  for (; blocks != 0; --blocks, data += kMd5BlockSize) {
    u32 x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLE32(data + 4 * i);
    u32 a = h[0], b = h[1], c = h[2], d = h[3];
    // The register order shifts by one each step and returns to its start after four. This round
    // takes the words in order.
    Step(F, a, b, c, d, x[0], 0xD76AA478, 7);
    Step(F, d, a, b, c, x[1], 0xE8C7B756, 12);
    Step(F, c, d, a, b, x[2], 0x242070DB, 17);
    Step(F, b, c, d, a, x[3], 0xC1BDCEEE, 22);
    Step(F, a, b, c, d, x[4], 0xF57C0FAF, 7);
    Step(F, d, a, b, c, x[5], 0x4787C62A, 12);
    Step(F, c, d, a, b, x[6], 0xA8304613, 17);
    Step(F, b, c, d, a, x[7], 0xFD469501, 22);
    Step(F, a, b, c, d, x[8], 0x698098D8, 7);
    Step(F, d, a, b, c, x[9], 0x8B44F7AF, 12);
    Step(F, c, d, a, b, x[10], 0xFFFF5BB1, 17);
    Step(F, b, c, d, a, x[11], 0x895CD7BE, 22);
    Step(F, a, b, c, d, x[12], 0x6B901122, 7);
    Step(F, d, a, b, c, x[13], 0xFD987193, 12);
    Step(F, c, d, a, b, x[14], 0xA679438E, 17);
    Step(F, b, c, d, a, x[15], 0x49B40821, 22);

    // Word indices now start at 1 and advance by 5 modulo 16: 1, 6, 11, 0.
    Step(G, a, b, c, d, x[1], 0xF61E2562, 5);
    Step(G, d, a, b, c, x[6], 0xC040B340, 9);
    Step(G, c, d, a, b, x[11], 0x265E5A51, 14);
    Step(G, b, c, d, a, x[0], 0xE9B6C7AA, 20);
    Step(G, a, b, c, d, x[5], 0xD62F105D, 5);
    Step(G, d, a, b, c, x[10], 0x02441453, 9);
    Step(G, c, d, a, b, x[15], 0xD8A1E681, 14);
    Step(G, b, c, d, a, x[4], 0xE7D3FBC8, 20);
    Step(G, a, b, c, d, x[9], 0x21E1CDE6, 5);
    Step(G, d, a, b, c, x[14], 0xC33707D6, 9);
    Step(G, c, d, a, b, x[3], 0xF4D50D87, 14);
    Step(G, b, c, d, a, x[8], 0x455A14ED, 20);
    Step(G, a, b, c, d, x[13], 0xA9E3E905, 5);
    Step(G, d, a, b, c, x[2], 0xFCEFA3F8, 9);
    Step(G, c, d, a, b, x[7], 0x676F02D9, 14);
    Step(G, b, c, d, a, x[12], 0x8D2A4C8A, 20);

    // Word indices start at 5 and advance by 3 modulo 16: 5, 8, 11, 14, 1.
    Step(H, a, b, c, d, x[5], 0xFFFA3942, 4);
    Step(H, d, a, b, c, x[8], 0x8771F681, 11);
    Step(H, c, d, a, b, x[11], 0x6D9D6122, 16);
    Step(H, b, c, d, a, x[14], 0xFDE5380C, 23);
    Step(H, a, b, c, d, x[1], 0xA4BEEA44, 4);
    Step(H, d, a, b, c, x[4], 0x4BDECFA9, 11);
    Step(H, c, d, a, b, x[7], 0xF6BB4B60, 16);
    Step(H, b, c, d, a, x[10], 0xBEBFBC70, 23);
    Step(H, a, b, c, d, x[13], 0x289B7EC6, 4);
    Step(H, d, a, b, c, x[0], 0xEAA127FA, 11);
    Step(H, c, d, a, b, x[3], 0xD4EF3085, 16);
    Step(H, b, c, d, a, x[6], 0x04881D05, 23);
    Step(H, a, b, c, d, x[9], 0xD9D4D039, 4);
    Step(H, d, a, b, c, x[12], 0xE6DB99E5, 11);
    Step(H, c, d, a, b, x[15], 0x1FA27CF8, 16);
    Step(H, b, c, d, a, x[2], 0xC4AC5665, 23);

    // Word indices start at 0 and advance by 7 modulo 16: 0, 7, 14, 5.
    Step(I, a, b, c, d, x[0], 0xF4292244, 6);
    Step(I, d, a, b, c, x[7], 0x432AFF97, 10);
    Step(I, c, d, a, b, x[14], 0xAB9423A7, 15);
    Step(I, b, c, d, a, x[5], 0xFC93A039, 21);
    Step(I, a, b, c, d, x[12], 0x655B59C3, 6);
    Step(I, d, a, b, c, x[3], 0x8F0CCC92, 10);
    Step(I, c, d, a, b, x[10], 0xFFEFF47D, 15);
    Step(I, b, c, d, a, x[1], 0x85845DD1, 21);
    Step(I, a, b, c, d, x[8], 0x6FA87E4F, 6);
    Step(I, d, a, b, c, x[15], 0xFE2CE6E0, 10);
    Step(I, c, d, a, b, x[6], 0xA3014314, 15);
    Step(I, b, c, d, a, x[13], 0x4E0811A1, 21);
    Step(I, a, b, c, d, x[4], 0xF7537E82, 6);
    Step(I, d, a, b, c, x[11], 0xBD3AF235, 10);
    Step(I, c, d, a, b, x[2], 0x2AD7D2BB, 15);
    Step(I, b, c, d, a, x[9], 0xEB86D391, 21);
    // Adding the block's result to the earlier chaining value links it to the blocks before it;
    // the next pass starts from these sums.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
  }
}

void Md5Init(Md5Context& context) noexcept {
  context = Md5Context{};
  context.h[0] = 0x67452301;
  context.h[1] = 0xEFCDAB89;
  context.h[2] = 0x98BADCFE;
  context.h[3] = 0x10325476;
}

void Md5Update(Md5Context& context, const u8* data, u32 length) noexcept {
  // Taken before the count grows: with count 70 and length 10, 6 bytes are pending and the count
  // becomes 80.
  const u32 pending = context.count % kMd5BlockSize;
  context.count += length;
  AppendToBlocks(context.block, pending, data, length,
                 [&](const u8* blocks, size_t count) { Md5Compress(context.h, blocks, count); });
}

void Md5Final(Md5Context& context, u8* digest, u32 length) noexcept {
  // Saved first because the Md5Update below also counts the padding, while the encoded length must
  // cover the message alone.
  const u32 message_bytes = context.count;
  // ((55 - m) mod 64) + 1 pad bytes, then all 35 bits of m * 8 as a little-endian 64-bit number,
  // through the update path.
  u8 padding[kMd5BlockSize + 8] = {0x80};
  // The unsigned subtraction may wrap, which is harmless because 64 divides 2^32. For 3 bytes pad
  // is 53, and 3 + 53 + 8 = 64; for 56 bytes pad is 64, and 56 + 64 + 8 = 128. That largest pad
  // plus the length field fills `padding` exactly.
  const u32 pad = ((55 - message_bytes) % kMd5BlockSize) + 1;
  const u64 bits = u64{message_bytes} * 8;
  StoreLE32(padding + pad, static_cast<u32>(bits));
  StoreLE32(padding + pad + 4, static_cast<u32>(bits >> 32));
  // This brings the total to a multiple of 64, so the last block is compressed before the chaining
  // words are read.
  Md5Update(context, padding, pad + 8);
  u8 full[kMd5DigestSize];
  for (int i = 0; i < 4; ++i) StoreLE32(full + 4 * i, context.h[i]);
  // A shorter length truncates the digest: 4 copies just the bytes of h[0].
  const u32 count = length < kMd5DigestSize ? length : kMd5DigestSize;
  if (count != 0) std::memcpy(digest, full, count);
}

void Md5Digest(const u8* data1, u32 length1, const u8* data2, u32 length2, const u8* data3, u32 length3,
               u8* digest, u32 length) noexcept {
  DigestOfSpans<Md5Context, Md5Init, Md5Update, Md5Final>(data1, length1, data2, length2, data3, length3, digest,
                                                          length);
}

}  // namespace kiv::kernel::xecrypt
