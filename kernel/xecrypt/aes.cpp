#include "kernel/xecrypt/aes.h"

#include <cstdint>
#include <cstring>

#include "base/endian.h"
#include "kernel/xecrypt/aes_engine.h"

namespace kiv::kernel::xecrypt {
namespace {

constexpr size_t kDecryptKeys128 = 176;

bool OutputAheadInside(const u8* in, size_t length, const u8* out) {
  auto i = reinterpret_cast<uintptr_t>(in);
  auto o = reinterpret_cast<uintptr_t>(out);
  return o > i && o - i < length;
}

// CBC through an engine. Decryption in flight over several blocks reads ahead of what it writes; an
// output that starts inside its input, ahead of it, would see blocks it already overwrote, so that
// case runs one block after the other as the sequential definition does.
void CbcRun(const AesEngine& engine, const u8* round_keys, u32 rounds, const u8* in, size_t length, u8* out,
            u8* feed, bool encrypt) {
  const size_t blocks = length / 16;
  if (blocks == 0) return;
  if (encrypt) {
    engine.cbc_encrypt(round_keys, rounds, in, blocks, out, feed);
  } else if (OutputAheadInside(in, 16 * blocks, out)) {
    for (size_t b = 0; b < blocks; ++b) engine.cbc_decrypt(round_keys, rounds, in + 16 * b, 1, out + 16 * b, feed);
  } else {
    engine.cbc_decrypt(round_keys, rounds, in, blocks, out, feed);
  }
}

// Nr from a schedule's rounds word, or 0 for a word the key setup never writes.
u32 ScheduleRounds(const AesSchedule& schedule) {
  switch (schedule.rounds_less_one) {
    case 9: return 10;
    case 11: return 12;
    case 13: return 14;
    default: return 0;
  }
}

}  // namespace

void AesKeyExpand128(AesState128& state, const u8* key) noexcept { AesSelectedEngine().expand128(key, state.bytes); }

void AesEcbBlock(const AesState128& state, const u8* in, u8* out, u32 encrypt) noexcept {
  const AesEngine& engine = AesSelectedEngine();
  if (encrypt) {
    engine.encrypt(state.bytes, 10, in, out);
  } else {
    engine.decrypt(state.bytes + kDecryptKeys128, 10, in, out);
  }
}

void AesCbcCrypt(const AesState128& state, const u8* in, size_t length, u8* out, u8* feed, u32 encrypt) noexcept {
  const u8* keys = encrypt ? state.bytes : state.bytes + kDecryptKeys128;
  CbcRun(AesSelectedEngine(), keys, 10, in, length, out, feed, encrypt != 0);
}

void LoadAesSchedule(AesSchedule& schedule, const XeCryptAesSchedule& record) noexcept {
  std::memcpy(schedule.round_keys, record.round_keys, sizeof(schedule.round_keys));
  schedule.rounds_less_one = record.rounds_less_one;
}

void StoreAesSchedule(XeCryptAesSchedule& record, const AesSchedule& schedule) noexcept {
  std::memcpy(record.round_keys, schedule.round_keys, sizeof(record.round_keys));
  record.rounds_less_one = schedule.rounds_less_one;
}

bool AesCreateSchedule(const u8* key, u32 key_length, AesSchedule& schedule) noexcept {
  if (key_length != 16 && key_length != 24 && key_length != 32) return false;
  const u32 rounds = AesExpandKeyTable(schedule.round_keys, key, 8 * key_length);
  // The decryption keys start at ek[Nr], so the copy overlaps its source by one block.
  std::memmove(schedule.round_keys + 16 * rounds, schedule.round_keys, 16 * (rounds + 1));
  AesInvertKeyTable(schedule.round_keys + 16 * rounds, 8 * key_length);
  schedule.rounds_less_one = key_length / 4 + 5;
  return true;
}

void AesScheduleEncryptOne(const AesSchedule& schedule, const u8* in, u8* out) noexcept {
  if (u32 rounds = ScheduleRounds(schedule)) AesSelectedEngine().encrypt(schedule.round_keys, rounds, in, out);
}

void AesScheduleDecryptOne(const AesSchedule& schedule, const u8* in, u8* out) noexcept {
  if (u32 rounds = ScheduleRounds(schedule)) {
    AesSelectedEngine().decrypt(schedule.round_keys + 16 * rounds, rounds, in, out);
  }
}

void AesScheduleCbcEncrypt(const AesSchedule& schedule, const u8* in, size_t length, u8* out, u8* feed) noexcept {
  if (u32 rounds = ScheduleRounds(schedule)) {
    CbcRun(AesSelectedEngine(), schedule.round_keys, rounds, in, length, out, feed, true);
  }
}

void AesScheduleCbcDecrypt(const AesSchedule& schedule, const u8* in, size_t length, u8* out, u8* feed) noexcept {
  if (u32 rounds = ScheduleRounds(schedule)) {
    CbcRun(AesSelectedEngine(), schedule.round_keys + 16 * rounds, rounds, in, length, out, feed, false);
  }
}

void AesWriteState(XeCryptAesState& record, const u8* key) noexcept {
  AesState128 state;
  AesExpandKeyTable(state.bytes, key, 128);
  std::memcpy(state.bytes + kDecryptKeys128, state.bytes, kDecryptKeys128);
  AesInvertKeyTable(state.bytes + kDecryptKeys128, 128);
  std::memcpy(record.encrypt_keys, state.bytes, sizeof(record.encrypt_keys));
  // The record keeps the decryption keys by round, the host state in the order of use.
  for (int r = 0; r <= 10; ++r) {
    std::memcpy(record.decrypt_keys[r], state.bytes + kDecryptKeys128 + 16 * (10 - r), 16);
  }
}

}  // namespace kiv::kernel::xecrypt
