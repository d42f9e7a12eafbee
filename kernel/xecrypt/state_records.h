#pragma once
// The guest state records of the XeCrypt hash, MAC and cipher exports, exactly as titles keep them:
// counts and chaining words big-endian, block buffers and RC4 bytes plain. Host code reads a record
// into one of these images and writes back only the fields the conversion rules name.
#include <cstddef>

#include "base/endian.h"
#include "base/types.h"

namespace kiv::kernel::xecrypt {

struct XeCryptShaState {
  static constexpr bool kGuestLayout = true;
  be<u32> count;  // bytes
  be<u32> state[5];
  u8 buffer[64];
};
KIV_ASSERT_OFFSET(XeCryptShaState, state, 4);
KIV_ASSERT_OFFSET(XeCryptShaState, buffer, 24);
static_assert(sizeof(XeCryptShaState) == 88);

struct XeCryptSha256State {
  static constexpr bool kGuestLayout = true;
  be<u32> count;  // bytes
  be<u32> state[8];
  u8 buffer[64];
};
KIV_ASSERT_OFFSET(XeCryptSha256State, state, 4);
KIV_ASSERT_OFFSET(XeCryptSha256State, buffer, 36);
static_assert(sizeof(XeCryptSha256State) == 100);

// SHA-384 and SHA-512 share it.
struct XeCryptSha512State {
  static constexpr bool kGuestLayout = true;
  be<u32> count;  // bytes
  u8 reserved[4];  // never read or written
  be<u64> state[8];
  u8 buffer[128];
};
KIV_ASSERT_OFFSET(XeCryptSha512State, reserved, 4);
KIV_ASSERT_OFFSET(XeCryptSha512State, state, 8);
KIV_ASSERT_OFFSET(XeCryptSha512State, buffer, 72);
static_assert(sizeof(XeCryptSha512State) == 200);

// The chaining words A, B, C, D are kept big-endian, though the digest is their little-endian bytes.
struct XeCryptMd5State {
  static constexpr bool kGuestLayout = true;
  be<u32> count;  // bytes
  be<u32> state[4];
  u8 buffer[64];
};
KIV_ASSERT_OFFSET(XeCryptMd5State, state, 4);
KIV_ASSERT_OFFSET(XeCryptMd5State, buffer, 20);
static_assert(sizeof(XeCryptMd5State) == 84);

struct XeCryptHmacShaState {
  static constexpr bool kGuestLayout = true;
  XeCryptShaState inner;
  XeCryptShaState outer;
};
KIV_ASSERT_OFFSET(XeCryptHmacShaState, outer, 88);
static_assert(sizeof(XeCryptHmacShaState) == 176);

struct XeCryptHmacMd5State {
  static constexpr bool kGuestLayout = true;
  XeCryptMd5State inner;
  XeCryptMd5State outer;
};
KIV_ASSERT_OFFSET(XeCryptHmacMd5State, outer, 84);
static_assert(sizeof(XeCryptHmacMd5State) == 168);

struct XeCryptRc4State {
  static constexpr bool kGuestLayout = true;
  u8 s[256];
  u8 i;
  u8 j;
};
KIV_ASSERT_OFFSET(XeCryptRc4State, i, 256);
KIV_ASSERT_OFFSET(XeCryptRc4State, j, 257);
static_assert(sizeof(XeCryptRc4State) == 258);

// Sixteen packed DES round keys in encryption order, each as two big-endian words (see des.h).
struct XeCryptDesState {
  static constexpr bool kGuestLayout = true;
  be<u32> round_keys[16][2];
};
static_assert(sizeof(XeCryptDesState) == 128);

struct XeCryptDes3State {
  static constexpr bool kGuestLayout = true;
  XeCryptDesState keys[3];
};
KIV_ASSERT_OFFSET(XeCryptDes3State, keys[1], 128);
KIV_ASSERT_OFFSET(XeCryptDes3State, keys[2], 256);
static_assert(sizeof(XeCryptDes3State) == 384);

}  // namespace kiv::kernel::xecrypt
