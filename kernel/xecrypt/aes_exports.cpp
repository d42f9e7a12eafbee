// The AES exports. XeCryptAesEcb and XeCryptAesCbc rebuild the AES-128 schedule from the first 16
// bytes of the title's state on every call; the schedule family runs on the round keys its record
// holds. Every span is checked before any byte is written; a failed check does nothing.
#include <cstring>

#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xecrypt/aes.h"
#include "kernel/xecrypt/guest_span.h"

namespace kiv::kernel::xecrypt {
namespace {

// The bytes a CBC call works on: its whole blocks (a trailing partial block is left alone).
u64 WholeBlocks(u32 length) { return length & ~u64{15}; }

void XeCryptAesKey(u32 state, u32 key) noexcept {
  const auto key_bytes = GuestInput(key, 16);
  const auto record = GuestOutput(state, sizeof(XeCryptAesState));
  if (!key_bytes || !record) return;
  XeCryptAesState image;
  AesWriteState(image, key_bytes->data());
  std::memcpy(record->data(), &image, sizeof image);
}

void XeCryptAesEcb(u32 state, u32 input, u32 output, u32 encrypt) noexcept {
  const auto key = GuestInput(state, 16);  // the key: the rest of the state is not read
  const auto in = GuestInput(input, 16);
  const auto out = GuestOutput(output, 16);
  if (!key || !in || !out) return;
  AesState128 schedule;
  AesKeyExpand128(schedule, key->data());
  AesEcbBlock(schedule, in->data(), out->data(), encrypt);
}

void XeCryptAesCbc(u32 state, u32 input, u32 length, u32 output, u32 feed, u32 encrypt) noexcept {
  const u64 bytes = WholeBlocks(length);
  if (bytes == 0) return;
  const auto key = GuestInput(state, 16);
  const auto in = GuestInput(input, bytes);
  const auto out = GuestOutput(output, bytes);
  const auto chain = GuestOutput(feed, 16);
  if (!key || !in || !out || !chain) return;
  AesState128 schedule;
  AesKeyExpand128(schedule, key->data());
  AesCbcCrypt(schedule, in->data(), bytes, out->data(), chain->data(), encrypt);
}

void XeCryptAesCreateKeySchedule(u32 key, u32 key_length, u32 schedule) noexcept {
  if (key_length != 16 && key_length != 24 && key_length != 32) return;
  const auto key_bytes = GuestInput(key, key_length);
  const auto record = GuestOutput(schedule, sizeof(XeCryptAesSchedule));
  if (!key_bytes || !record) return;
  // The whole record is read first, so the bytes past the computed keys survive.
  const auto image = ReadRecordImage<XeCryptAesSchedule>(record->data());
  AesSchedule host;
  LoadAesSchedule(host, image);
  u8 key_copy[32];
  std::memcpy(key_copy, key_bytes->data(), key_length);  // the key may lie inside the record
  AesCreateSchedule(key_copy, key_length, host);
  XeCryptAesSchedule result;
  StoreAesSchedule(result, host);
  std::memcpy(record->data(), &result, sizeof result);
}

// The schedule operations read the record once into a host copy; they never write it.
template <void (*Operation)(const AesSchedule&, const u8*, u8*) noexcept>
void ScheduleOne(u32 schedule, u32 input, u32 output) noexcept {
  const auto record = GuestInput(schedule, sizeof(XeCryptAesSchedule));
  const auto in = GuestInput(input, 16);
  const auto out = GuestOutput(output, 16);
  if (!record || !in || !out) return;
  AesSchedule host;
  LoadAesSchedule(host, ReadRecordImage<XeCryptAesSchedule>(record->data()));
  Operation(host, in->data(), out->data());
}

template <void (*Operation)(const AesSchedule&, const u8*, size_t, u8*, u8*) noexcept>
void ScheduleCbc(u32 schedule, u32 input, u32 length, u32 output, u32 feed) noexcept {
  const u64 bytes = WholeBlocks(length);
  if (bytes == 0) return;
  const auto record = GuestInput(schedule, sizeof(XeCryptAesSchedule));
  const auto in = GuestInput(input, bytes);
  const auto out = GuestOutput(output, bytes);
  const auto chain = GuestOutput(feed, 16);
  if (!record || !in || !out || !chain) return;
  AesSchedule host;
  LoadAesSchedule(host, ReadRecordImage<XeCryptAesSchedule>(record->data()));
  Operation(host, in->data(), bytes, out->data(), chain->data());
}

constexpr auto XeCryptAesEncryptOne = &ScheduleOne<&AesScheduleEncryptOne>;
constexpr auto XeCryptAesDecryptOne = &ScheduleOne<&AesScheduleDecryptOne>;
constexpr auto XeCryptAesCbcEncrypt = &ScheduleCbc<&AesScheduleCbcEncrypt>;
constexpr auto XeCryptAesCbcDecrypt = &ScheduleCbc<&AesScheduleCbcDecrypt>;

}  // namespace
}  // namespace kiv::kernel::xecrypt

KIV_WRAPPED_EXPORT(XeCryptAesKey, kiv::kernel::xecrypt::XeCryptAesKey)
KIV_WRAPPED_EXPORT(XeCryptAesEcb, kiv::kernel::xecrypt::XeCryptAesEcb)
KIV_WRAPPED_EXPORT(XeCryptAesCbc, kiv::kernel::xecrypt::XeCryptAesCbc)
KIV_WRAPPED_EXPORT(XeCryptAesCreateKeySchedule, kiv::kernel::xecrypt::XeCryptAesCreateKeySchedule)
KIV_WRAPPED_EXPORT(XeCryptAesEncryptOne, *kiv::kernel::xecrypt::XeCryptAesEncryptOne)
KIV_WRAPPED_EXPORT(XeCryptAesDecryptOne, *kiv::kernel::xecrypt::XeCryptAesDecryptOne)
KIV_WRAPPED_EXPORT(XeCryptAesCbcEncrypt, *kiv::kernel::xecrypt::XeCryptAesCbcEncrypt)
KIV_WRAPPED_EXPORT(XeCryptAesCbcDecrypt, *kiv::kernel::xecrypt::XeCryptAesCbcDecrypt)
