#pragma once
// The two guest records that hold AES key schedules. Every round key is its sixteen bytes in AES
// order (the record's big-endian words), so the records are byte strings apart from the rounds word.
#include <cstddef>

#include "base/endian.h"
#include "base/types.h"

namespace kiv::kernel::xecrypt {

// AES-128: the eleven encryption round keys, then the eleven decryption round keys by round (block r
// belongs to round r: block 0 is ek[0], block 10 is ek[10], blocks 1 to 9 are InvMixColumns(ek[r])).
struct XeCryptAesState {
  static constexpr bool kGuestLayout = true;
  u8 encrypt_keys[11][16];
  u8 decrypt_keys[11][16];
};
static_assert(sizeof(XeCryptAesState) == 352);
KIV_ASSERT_OFFSET(XeCryptAesState, decrypt_keys, 176);

// AES-128/192/256: ek[0..Nr] from byte 0, then from byte 16·Nr (sharing ek[Nr]) the decryption round
// keys in the order of use; bytes past 16·(2·Nr + 1) are not written by the key setup. The rounds word
// holds Nr − 1 (9, 11 or 13).
struct XeCryptAesSchedule {
  static constexpr bool kGuestLayout = true;
  u8 round_keys[464];
  be<u32> rounds_less_one;
};
static_assert(sizeof(XeCryptAesSchedule) == 468);
KIV_ASSERT_OFFSET(XeCryptAesSchedule, rounds_less_one, 464);

}  // namespace kiv::kernel::xecrypt
