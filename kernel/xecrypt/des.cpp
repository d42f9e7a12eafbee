#include "kernel/xecrypt/des.h"

#include <array>
#include <bit>

#include "base/endian.h"

namespace kiv::kernel::xecrypt {
namespace {

// The rounds keep each 32-bit half in a rotated, bit-reversed form: standard bit n (1 = most
// significant) sits at bit (n + 2) mod 32. Then the six expansion bits of S-boxes 1, 3, 5 and 7 are
// bits 2-7, 10-15, 18-23 and 26-31 of the half, those of S-boxes 2, 4, 6 and 8 the same bits of the
// half rotated right by 4, each with its first bit lowest: the round key's packed form, with no
// expansion step. The initial and final permutations convert into and out of this form by tables.

constexpr u8 kInitialPermutation[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4, 62, 54, 46, 38, 30, 22, 14, 6,
    64, 56, 48, 40, 32, 24, 16, 8, 57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr u8 kPermutation[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                 2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr u8 kPermutedChoice1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                     10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                     63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                     14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr u8 kPermutedChoice2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                     26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                     51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr u8 kRotations[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr u8 kSBoxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,  13, 1,  10, 6, 12, 11,
     9,  5,  3,  8, 4,  1,  14, 8,  13, 6,  2,  11, 15, 12, 9, 7,  3, 10, 5,  0,  15, 12, 8,  2,  4,  9, 1,  7,
     5,  11, 3,  14, 10, 0, 6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3, 13, 4,  7,  15, 2,  8, 14, 12, 0, 1, 10,
     6,  9,  11, 5,  0,  14, 7,  11, 10, 4, 13, 1,  5,  8, 12, 6,  9, 3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,
     11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8, 13, 7, 0,  9,  3,  4,  6,  10, 2, 8, 5, 14,
     12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0,  11, 1,  2,  12, 5, 10, 14, 7, 1,  10, 13, 0,  6, 9, 8, 7,
     4,  15, 14, 3,  11, 5, 2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8, 11, 5,  6,  15, 0,  3,  4, 7, 2, 12,
     1,  10, 14, 9,  10, 6,  9,  0,  12, 11, 7, 13, 15, 1,  3,  14, 5,  2, 8,  4,  3,  15, 0,  6, 10, 1, 13, 8,
     9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6, 8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4, 7,  13, 1,  5, 0, 15, 10,
     3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7, 8,  15, 9,  12, 5, 6,  3,  0,  14, 11, 8,  12, 7,  1, 14, 2, 13,
     6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3, 4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12, 9, 5,  6, 1, 13, 14,
     0,  11, 3,  8,  9, 14, 15, 5,  2,  8,  12, 3, 7,  0,  4,  10, 1,  13, 11, 6,  4,  3,  2, 12, 9, 5, 15, 10,
     11, 14, 1,  7,  6, 0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9, 7,  5,  10, 6,  1, 13, 0, 11, 7,  4,  9,  1,  10, 14, 3, 5, 12,
     2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7, 14, 10, 15, 6,  8, 0,  5, 9,  2,  6,  11, 13, 8,  1,  4, 10, 7,
     9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7, 1,  15, 13, 8,  10, 3, 7,  4,  12, 5, 6, 11,
     0,  14, 9,  2, 7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13, 15, 3, 5,  8,  2,  1, 14, 7,  4,  10, 8, 13,
     15, 12, 9,  0, 3,  5,  6,  11},
};

// Standard bit n (1 to 32) of a half to its bit in the rotated form, and back.
constexpr u32 FormBit(u32 n) { return (n + 2) % 32; }
constexpr u32 StandardBit(u32 k) { return (k + 30) % 32 == 0 ? 32 : (k + 30) % 32; }

// S-box s (0 to 7) with its six input bits in the rotated order, merged with the permutation P:
// the round's contribution to the other half, in the rotated form.
constexpr std::array<std::array<u32, 64>, 8> MakeSpTables() {
  std::array<std::array<u32, 64>, 8> tables{};
  for (u32 s = 0; s < 8; ++s) {
    for (u32 v = 0; v < 64; ++v) {
      const u32 b1 = v & 1, b2 = (v >> 1) & 1, b3 = (v >> 2) & 1, b4 = (v >> 3) & 1, b5 = (v >> 4) & 1,
                b6 = (v >> 5) & 1;
      const u32 row = 2 * b1 + b6;
      const u32 column = 8 * b2 + 4 * b3 + 2 * b4 + b5;
      const u32 output = kSBoxes[s][16 * row + column];
      u32 entry = 0;
      for (u32 m = 0; m < 4; ++m) {
        if (!((output >> (3 - m)) & 1)) continue;
        const u32 source = 4 * s + m + 1;  // bit of the S-box layer
        for (u32 i = 0; i < 32; ++i) {
          if (kPermutation[i] == source) entry |= 1u << FormBit(i + 1);
        }
      }
      tables[s][v] = entry;
    }
  }
  return tables;
}

// A 64-bit block (bit 1 the most significant) permuted by byte lookups: table[b][v] is what byte b
// with value v contributes.
using ByteTables = std::array<std::array<u64, 256>, 8>;

// The initial permutation into the two rotated-form halves: L in the high word, R in the low word.
constexpr ByteTables MakeInitialTables() {
  ByteTables tables{};
  for (u32 p = 1; p <= 64; ++p) {
    const u32 source = kInitialPermutation[p - 1];
    const u32 byte = (source - 1) / 8, bit = 7 - (source - 1) % 8;
    const u64 target = p <= 32 ? u64{1} << (32 + FormBit(p)) : u64{1} << FormBit(p - 32);
    for (u32 v = 0; v < 256; ++v) {
      if ((v >> bit) & 1) tables[byte][v] |= target;
    }
  }
  return tables;
}

// The final permutation from the two rotated-form halves of the pre-output (R16 high, L16 low).
constexpr ByteTables MakeFinalTables() {
  ByteTables tables{};
  for (u32 position = 0; position < 64; ++position) {
    // Bit `position` of the packed halves is pre-output bit q; it lands at output bit IP[q].
    const u32 half_bit = position % 32;
    const u32 q = (position >= 32 ? 0 : 32) + StandardBit(half_bit);
    const u32 p = kInitialPermutation[q - 1];
    const u32 byte = 7 - position / 8, bit = position % 8;
    for (u32 v = 0; v < 256; ++v) {
      if ((v >> bit) & 1) tables[byte][v] |= u64{1} << (64 - p);
    }
  }
  return tables;
}

constexpr auto kSp = MakeSpTables();
constexpr ByteTables kInitialTables = MakeInitialTables();
constexpr ByteTables kFinalTables = MakeFinalTables();

[[gnu::always_inline]] inline u64 Permute(const ByteTables& tables, u64 value) noexcept {
  return tables[0][value >> 56] | tables[1][(value >> 48) & 0xFF] | tables[2][(value >> 40) & 0xFF] |
         tables[3][(value >> 32) & 0xFF] | tables[4][(value >> 24) & 0xFF] | tables[5][(value >> 16) & 0xFF] |
         tables[6][(value >> 8) & 0xFF] | tables[7][value & 0xFF];
}

[[gnu::always_inline]] inline u32 Feistel(u32 half, const u32 (&key)[2]) noexcept {
  const u32 u = half ^ key[0];
  const u32 t = std::rotr(half, 4) ^ key[1];
  return kSp[0][(u >> 2) & 0x3F] ^ kSp[2][(u >> 10) & 0x3F] ^ kSp[4][(u >> 18) & 0x3F] ^ kSp[6][(u >> 26) & 0x3F] ^
         kSp[1][(t >> 2) & 0x3F] ^ kSp[3][(t >> 10) & 0x3F] ^ kSp[5][(t >> 18) & 0x3F] ^ kSp[7][(t >> 26) & 0x3F];
}

// Sixteen rounds on the halves (l, r) in the rotated form; afterwards (l, r) is the pre-output
// (R16, L16), which is also the next stage's input when stages follow each other without the
// permutations in between.
[[gnu::always_inline]] inline void Rounds(const DesRoundKeys& keys, bool encrypt, u32& l, u32& r) noexcept {
  if (encrypt) {
    for (int i = 0; i < 16; i += 2) {
      l ^= Feistel(r, keys.k[i]);
      r ^= Feistel(l, keys.k[i + 1]);
    }
  } else {
    for (int i = 15; i > 0; i -= 2) {
      l ^= Feistel(r, keys.k[i]);
      r ^= Feistel(l, keys.k[i - 1]);
    }
  }
  const u32 t = l;
  l = r;
  r = t;
}

[[gnu::always_inline]] inline u64 Block1(const DesRoundKeys& keys, u64 block, bool encrypt) noexcept {
  const u64 halves = Permute(kInitialTables, block);
  u32 l = static_cast<u32>(halves >> 32), r = static_cast<u32>(halves);
  Rounds(keys, encrypt, l, r);
  return Permute(kFinalTables, (u64{l} << 32) | r);
}

// Encrypt: E(key 1), D(key 2), E(key 3); decrypt the reverse. The permutations between the stages
// cancel, so only the outer ones run.
[[gnu::always_inline]] inline u64 Block3(const DesRoundKeys (&keys)[3], u64 block, bool encrypt) noexcept {
  const u64 halves = Permute(kInitialTables, block);
  u32 l = static_cast<u32>(halves >> 32), r = static_cast<u32>(halves);
  if (encrypt) {
    Rounds(keys[0], true, l, r);
    Rounds(keys[1], false, l, r);
    Rounds(keys[2], true, l, r);
  } else {
    Rounds(keys[2], false, l, r);
    Rounds(keys[1], true, l, r);
    Rounds(keys[0], false, l, r);
  }
  return Permute(kFinalTables, (u64{l} << 32) | r);
}

template <typename Cipher>
[[gnu::always_inline]] inline void Cbc(Cipher cipher, const u8* input, size_t blocks, u8* output, u64& feed,
                                       bool encrypt) noexcept {
  u64 previous = feed;
  for (size_t i = 0; i < blocks; ++i) {
    const u64 in = LoadBE<u64>(input + 8 * i);
    u64 out;
    if (encrypt) {
      out = cipher(in ^ previous);
      previous = out;
    } else {
      out = cipher(in) ^ previous;
      previous = in;
    }
    StoreBE<u64>(output + 8 * i, out);
  }
  feed = previous;
}

}  // namespace

DesRoundKeys DesKeyExpand(u64 key) noexcept {
  // PC-1 into the two 28-bit halves C and D (bit 1 of each the most significant of 28).
  u32 c = 0, d = 0;
  for (int i = 0; i < 28; ++i) {
    c = (c << 1) | static_cast<u32>((key >> (64 - kPermutedChoice1[i])) & 1);
    d = (d << 1) | static_cast<u32>((key >> (64 - kPermutedChoice1[28 + i])) & 1);
  }
  DesRoundKeys keys{};
  for (int round = 0; round < 16; ++round) {
    const int shift = kRotations[round];
    c = ((c << shift) | (c >> (28 - shift))) & 0x0FFFFFFF;
    d = ((d << shift) | (d >> (28 - shift))) & 0x0FFFFFFF;
    const u64 cd = (u64{c} << 28) | d;  // bit 1 of C..D is bit 55
    u32 words[2] = {0, 0};
    for (int i = 0; i < 48; ++i) {
      if (!((cd >> (56 - kPermutedChoice2[i])) & 1)) continue;
      // Key bit i + 1 is bit (i mod 6) of S-box i / 6's group; odd S-boxes fill word 0, even ones
      // the rotated word 1, group g at bits 8g + 2 to 8g + 7.
      const int sbox = i / 6;
      words[sbox & 1] |= 1u << (8 * (sbox / 2) + 2 + i % 6);
    }
    keys.k[round][0] = words[0];
    keys.k[round][1] = words[1];
  }
  return keys;
}

void Des3KeyExpand(u64 key1, u64 key2, u64 key3, DesRoundKeys (&keys)[3]) noexcept {
  keys[0] = DesKeyExpand(key1);
  keys[1] = DesKeyExpand(key2);
  keys[2] = DesKeyExpand(key3);
}

void DesPackRoundKeys(const DesRoundKeys& keys, u8* record) noexcept {
  for (int round = 0; round < 16; ++round) {
    StoreBE<u32>(record + 8 * round, keys.k[round][0]);
    StoreBE<u32>(record + 8 * round + 4, std::rotl(keys.k[round][1], 4));
  }
}

DesRoundKeys DesUnpackRoundKeys(const u8* record) noexcept {
  // The bits written 0 fall outside every group the rounds read.
  DesRoundKeys keys;
  for (int round = 0; round < 16; ++round) {
    keys.k[round][0] = LoadBE<u32>(record + 8 * round);
    keys.k[round][1] = std::rotr(LoadBE<u32>(record + 8 * round + 4), 4);
  }
  return keys;
}

void Des3UnpackRoundKeys(const u8* record, DesRoundKeys (&keys)[3]) noexcept {
  for (int i = 0; i < 3; ++i) keys[i] = DesUnpackRoundKeys(record + 128 * i);
}

u64 DesEcbBlock(const DesRoundKeys& keys, u64 block, bool encrypt) noexcept { return Block1(keys, block, encrypt); }

u64 Des3EcbBlock(const DesRoundKeys (&keys)[3], u64 block, bool encrypt) noexcept {
  return Block3(keys, block, encrypt);
}

void DesCbcCrypt(const DesRoundKeys& keys, const u8* input, size_t blocks, u8* output, u64& feed,
                 bool encrypt) noexcept {
  if (encrypt) {
    Cbc([&](u64 b) { return Block1(keys, b, true); }, input, blocks, output, feed, true);
  } else {
    Cbc([&](u64 b) { return Block1(keys, b, false); }, input, blocks, output, feed, false);
  }
}

void Des3CbcCrypt(const DesRoundKeys (&keys)[3], const u8* input, size_t blocks, u8* output, u64& feed,
                  bool encrypt) noexcept {
  if (encrypt) {
    Cbc([&](u64 b) { return Block3(keys, b, true); }, input, blocks, output, feed, true);
  } else {
    Cbc([&](u64 b) { return Block3(keys, b, false); }, input, blocks, output, feed, false);
  }
}

void DesSetOddParity(const u8* input, size_t length, u8* output) noexcept {
  auto odd = [](u8 b) -> u8 {
    const u8 high = b & 0xFE;
    return static_cast<u8>(high | ((std::popcount(high) & 1) ^ 1));
  };
  if (output > input && output < input + length) {
    for (size_t i = length; i-- > 0;) output[i] = odd(input[i]);
  } else {
    for (size_t i = 0; i < length; ++i) output[i] = odd(input[i]);
  }
}

}  // namespace kiv::kernel::xecrypt
