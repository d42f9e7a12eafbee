#pragma once
// The AES operations under the XeCrypt AES exports and the key-vault services: AES-128 over a host
// state rebuilt from the key on every call, and AES-128/192/256 over the round keys of a
// XeCryptAesSchedule. Blocks run on the AES instructions where the processor has them.
#include <cstddef>

#include "base/types.h"
#include "kernel/xecrypt/aes_records.h"

namespace kiv::kernel::xecrypt {

// The host AES-128 state: 11 encryption round keys, then from byte 176 the 11 decryption round keys
// in the order of use. Opaque to callers; lives on the caller's stack.
struct alignas(16) AesState128 {
  u8 bytes[352];
};

void AesKeyExpand128(AesState128& state, const u8* key) noexcept;
// One block; encrypt non-zero encrypts.
void AesEcbBlock(const AesState128& state, const u8* in, u8* out, u32 encrypt) noexcept;
// CBC over the whole blocks of `length` bytes (a trailing partial block is left alone); the feed is
// the chaining value in and out. Input and output may be the same buffer or overlap in either
// direction.
void AesCbcCrypt(const AesState128& state, const u8* in, size_t length, u8* out, u8* feed, u32 encrypt) noexcept;

// The host copy of a XeCryptAesSchedule: the round keys as the record holds them, the rounds word in
// host order.
struct alignas(16) AesSchedule {
  u8 round_keys[464];
  u32 rounds_less_one;
};

void LoadAesSchedule(AesSchedule& schedule, const XeCryptAesSchedule& record) noexcept;
void StoreAesSchedule(XeCryptAesSchedule& record, const AesSchedule& schedule) noexcept;

// The key setup of XeCryptAesCreateKeySchedule over a loaded schedule; false (nothing changed) for a
// key length other than 16, 24 or 32 bytes.
bool AesCreateSchedule(const u8* key, u32 key_length, AesSchedule& schedule) noexcept;
// The schedule operations do nothing for a rounds word other than 9, 11 or 13, so no round key is
// read outside the record.
void AesScheduleEncryptOne(const AesSchedule& schedule, const u8* in, u8* out) noexcept;
void AesScheduleDecryptOne(const AesSchedule& schedule, const u8* in, u8* out) noexcept;
void AesScheduleCbcEncrypt(const AesSchedule& schedule, const u8* in, size_t length, u8* out, u8* feed) noexcept;
void AesScheduleCbcDecrypt(const AesSchedule& schedule, const u8* in, size_t length, u8* out, u8* feed) noexcept;

// XeCryptAesKey: the full guest state for a 16-byte key.
void AesWriteState(XeCryptAesState& record, const u8* key) noexcept;

}  // namespace kiv::kernel::xecrypt
