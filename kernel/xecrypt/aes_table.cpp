// The table-driven AES: the FIPS 197 cipher and equivalent inverse cipher on four 1 KiB tables per
// direction, for 10, 12 and 14 rounds. Used where the processor has no AES instructions.
#include <array>
#include <cstring>

#include "base/endian.h"
#include "kernel/xecrypt/aes_engine.h"

namespace kiv::kernel::xecrypt {
namespace {

constexpr u8 Xtime(u8 a) { return static_cast<u8>((a << 1) ^ ((a & 0x80) ? 0x1B : 0)); }

constexpr u8 GfMul(u8 a, u8 b) {
  u8 r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = Xtime(a);
    b >>= 1;
  }
  return r;
}

// The multiplicative inverse through powers of the generator 3: x^-1 = 3^(255 - log3 x). (Searching
// all products for 1 takes more compile-time evaluation steps than clang allows.)
constexpr std::array<u8, 256> MakeSbox() {
  std::array<u8, 256> power{}, log{};
  u8 p = 1;
  for (u32 i = 0; i < 255; ++i) {
    power[i] = p;
    log[p] = static_cast<u8>(i);
    p = static_cast<u8>(p ^ Xtime(p));
  }
  std::array<u8, 256> box{};
  for (u32 x = 0; x < 256; ++x) {
    const u8 inv = x == 0 ? 0 : power[(255 - log[x]) % 255];
    u8 s = inv;
    u8 r = inv;
    for (int i = 0; i < 4; ++i) {
      r = static_cast<u8>((r << 1) | (r >> 7));
      s ^= r;
    }
    box[x] = static_cast<u8>(s ^ 0x63);
  }
  return box;
}

constexpr std::array<u8, 256> kSbox = MakeSbox();

constexpr std::array<u8, 256> MakeInverseSbox() {
  std::array<u8, 256> inv{};
  for (u32 x = 0; x < 256; ++x) inv[kSbox[x]] = static_cast<u8>(x);
  return inv;
}

constexpr std::array<u8, 256> kInverseSbox = MakeInverseSbox();

constexpr u32 Word(u8 b0, u8 b1, u8 b2, u8 b3) {
  return (u32{b0} << 24) | (u32{b1} << 16) | (u32{b2} << 8) | u32{b3};
}

constexpr u32 RotateRight8(u32 w, int times) {
  for (int i = 0; i < times; ++i) w = (w >> 8) | (w << 24);
  return w;
}

// Tables[k][x] is table 0 rotated right by 8·k bits.
using RoundTables = std::array<std::array<u32, 256>, 4>;

constexpr RoundTables MakeEncryptTables() {
  RoundTables t{};
  for (u32 x = 0; x < 256; ++x) {
    u8 s = kSbox[x];
    u32 w = Word(GfMul(s, 2), s, s, GfMul(s, 3));
    for (int k = 0; k < 4; ++k) t[k][x] = RotateRight8(w, k);
  }
  return t;
}

constexpr RoundTables MakeDecryptTables() {
  RoundTables t{};
  for (u32 x = 0; x < 256; ++x) {
    u8 s = kInverseSbox[x];
    u32 w = Word(GfMul(s, 14), GfMul(s, 9), GfMul(s, 13), GfMul(s, 11));
    for (int k = 0; k < 4; ++k) t[k][x] = RotateRight8(w, k);
  }
  return t;
}

alignas(64) constexpr RoundTables kTe = MakeEncryptTables();
alignas(64) constexpr RoundTables kTd = MakeDecryptTables();

constexpr u32 B(u32 w, int i) { return (w >> (24 - 8 * i)) & 0xFF; }

inline u32 RoundKeyWord(const u8* round_keys, u32 index) { return LoadBE<u32>(round_keys + 4 * index); }

u32 SubWord(u32 w) { return Word(kSbox[B(w, 0)], kSbox[B(w, 1)], kSbox[B(w, 2)], kSbox[B(w, 3)]); }

// InvMixColumns of one column: the decryption tables undo the S-box they carry.
u32 InvMixColumn(u32 w) {
  return kTd[0][kSbox[B(w, 0)]] ^ kTd[1][kSbox[B(w, 1)]] ^ kTd[2][kSbox[B(w, 2)]] ^ kTd[3][kSbox[B(w, 3)]];
}

u32 RoundsFor(u32 key_bits) {
  switch (key_bits) {
    case 128: return 10;
    case 192: return 12;
    case 256: return 14;
    default: return 0;
  }
}

void TableCbcEncrypt(const u8* round_keys, u32 rounds, const u8* in, size_t blocks, u8* out, u8* feed) {
  u8 chain[16];
  std::memcpy(chain, feed, 16);
  for (size_t b = 0; b < blocks; ++b) {
    u8 block[16];
    std::memcpy(block, in + 16 * b, 16);
    for (int i = 0; i < 16; ++i) block[i] ^= chain[i];
    AesTableEncryptBlock(round_keys, rounds, block, chain);
    std::memcpy(out + 16 * b, chain, 16);
  }
  std::memcpy(feed, chain, 16);
}

void TableCbcDecrypt(const u8* round_keys, u32 rounds, const u8* in, size_t blocks, u8* out, u8* feed) {
  u8 chain[16];
  std::memcpy(chain, feed, 16);
  for (size_t b = 0; b < blocks; ++b) {
    u8 saved[16];
    u8 plain[16];
    std::memcpy(saved, in + 16 * b, 16);
    AesTableDecryptBlock(round_keys, rounds, saved, plain);
    for (int i = 0; i < 16; ++i) plain[i] ^= chain[i];
    std::memcpy(out + 16 * b, plain, 16);
    std::memcpy(chain, saved, 16);
  }
  std::memcpy(feed, chain, 16);
}

void TableExpand128(const u8* key, u8* state) {
  AesExpandKeyTable(state, key, 128);
  std::memcpy(state + 176, state, 176);
  AesInvertKeyTable(state + 176, 128);
}

}  // namespace

u32 AesExpandKeyTable(u8* round_keys, const u8* key, u32 key_bits) noexcept {
  u32 rounds = RoundsFor(key_bits);
  if (rounds == 0) return 0;
  const u32 nk = key_bits / 32;
  const u32 total = 4 * (rounds + 1);
  u32 w[60];
  for (u32 i = 0; i < nk; ++i) w[i] = LoadBE<u32>(key + 4 * i);
  u8 rcon = 1;
  for (u32 i = nk; i < total; ++i) {
    u32 t = w[i - 1];
    if (i % nk == 0) {
      t = SubWord((t << 8) | (t >> 24)) ^ (u32{rcon} << 24);
      rcon = Xtime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      t = SubWord(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  for (u32 i = 0; i < total; ++i) StoreBE<u32>(round_keys + 4 * i, w[i]);
  return rounds;
}

u32 AesInvertKeyTable(u8* round_keys, u32 key_bits) noexcept {
  u32 rounds = RoundsFor(key_bits);
  if (rounds == 0) return 0;
  for (u32 i = 0, j = rounds; i < j; ++i, --j) {
    u8 t[16];
    std::memcpy(t, round_keys + 16 * i, 16);
    std::memcpy(round_keys + 16 * i, round_keys + 16 * j, 16);
    std::memcpy(round_keys + 16 * j, t, 16);
  }
  for (u32 i = 4; i < 4 * rounds; ++i) {
    StoreBE<u32>(round_keys + 4 * i, InvMixColumn(RoundKeyWord(round_keys, i)));
  }
  return rounds;
}

namespace {

// One cipher over four round tables and a final S-box. Column i of a round takes row r of its input
// from column i + r·Step (mod 4): Step 1 is ShiftRows, Step 3 its inverse.
template <const RoundTables& Tables, const std::array<u8, 256>& Box, u32 Step>
void RunCipher(const u8* rk, u32 rounds, const u8* in, u8* out) {
  u32 s[4];
  for (u32 i = 0; i < 4; ++i) s[i] = LoadBE<u32>(in + 4 * i) ^ RoundKeyWord(rk, i);
  for (u32 r = 1; r < rounds; ++r) {
    u32 t[4];
    for (u32 i = 0; i < 4; ++i) {
      t[i] = Tables[0][B(s[i], 0)] ^ Tables[1][B(s[(i + Step) & 3], 1)] ^ Tables[2][B(s[(i + 2 * Step) & 3], 2)] ^
             Tables[3][B(s[(i + 3 * Step) & 3], 3)] ^ RoundKeyWord(rk, 4 * r + i);
    }
    for (u32 i = 0; i < 4; ++i) s[i] = t[i];
  }
  for (u32 i = 0; i < 4; ++i) {
    u32 w = Word(Box[B(s[i], 0)], Box[B(s[(i + Step) & 3], 1)], Box[B(s[(i + 2 * Step) & 3], 2)],
                 Box[B(s[(i + 3 * Step) & 3], 3)]);
    StoreBE<u32>(out + 4 * i, w ^ RoundKeyWord(rk, 4 * rounds + i));
  }
}

}  // namespace

void AesTableEncryptBlock(const u8* rk, u32 rounds, const u8* in, u8* out) noexcept {
  RunCipher<kTe, kSbox, 1>(rk, rounds, in, out);
}

void AesTableDecryptBlock(const u8* rk, u32 rounds, const u8* in, u8* out) noexcept {
  RunCipher<kTd, kInverseSbox, 3>(rk, rounds, in, out);
}

const AesEngine& AesTableEngine() noexcept {
  static constexpr AesEngine kEngine{&AesTableEncryptBlock, &AesTableDecryptBlock, &TableCbcEncrypt,
                                     &TableCbcDecrypt, &TableExpand128};
  return kEngine;
}

}  // namespace kiv::kernel::xecrypt
