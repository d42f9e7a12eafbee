#pragma once
// The bodies of the hash and HMAC exports, one set per algorithm description (hash_algorithms.h).
// Every span is checked before anything is written; a failed check leaves guest memory as it was.
// None writes r3.
#include <algorithm>

#include "base/types.h"
#include "kernel/xecrypt/guest_span.h"
#include "kernel/xecrypt/hash_records.h"

namespace kiv::kernel::xecrypt {

template <typename Hash>
struct HashExports {
  using Context = typename Hash::Context;
  using Record = typename Hash::Record;

  // The record takes a fresh context; its block buffer is not written (the count is 0).
  static void Init(u32 record) noexcept {
    u8* guest = GuestRecord<Record>(record);
    if (!guest) return;
    Context context;
    Hash::Init(context);
    StoreHashRecord<Hash>(context, guest);
  }

  static void Update(u32 record, u32 input, u32 length) noexcept {
    u8* guest = GuestRecord<Record>(record);
    const auto data = GuestInput(input, length);
    if (!guest || !data) return;
    Context context = LoadHashRecord<Hash>(guest);
    Hash::Update(context, data->data(), length);
    StoreHashRecord<Hash>(context, guest);
  }

  static void Final(u32 record, u32 digest, u32 length) noexcept {
    u8* guest = GuestRecord<Record>(record);
    const auto out = GuestOutput(digest, std::min(length, Hash::kDigestSize));
    if (!guest || !out) return;
    Context context = LoadHashRecord<Hash>(guest);
    Hash::Final(context, out->data(), length);
    StoreHashRecord<Hash>(context, guest);
  }

  // Up to three input spans; an input at address 0 is skipped.
  static void OneShot(u32 input1, u32 length1, u32 input2, u32 length2, u32 input3, u32 length3, u32 digest,
                      u32 length) noexcept {
    const auto data1 = OptionalGuestInput(input1, length1);
    const auto data2 = OptionalGuestInput(input2, length2);
    const auto data3 = OptionalGuestInput(input3, length3);
    const auto out = GuestOutput(digest, std::min(length, Hash::kDigestSize));
    if (!data1 || !data2 || !data3 || !out) return;
    Hash::Digest(data1->data(), length1, data2->data(), length2, data3->data(), length3, out->data(), length);
  }
};

template <typename Mac>
struct HmacExports {
  using Context = typename Mac::Context;
  using Record = typename Mac::Record;

  // Both halves absorb their pad blocks and are stored: counts 64, no buffer byte written.
  static void Init(u32 record, u32 key, u32 key_length) noexcept {
    u8* guest = GuestRecord<Record>(record);
    const auto key_bytes = GuestInput(key, std::min(key_length, 64u));
    if (!guest || !key_bytes) return;
    Context context;
    Mac::Init(context, key_bytes->data(), key_length);
    StoreHmacRecord<typename Mac::Hash>(context, guest);
  }

  static void Update(u32 record, u32 input, u32 length) noexcept {
    u8* guest = GuestRecord<Record>(record);
    const auto data = GuestInput(input, length);
    if (!guest || !data) return;
    Context context = LoadHmacRecord<typename Mac::Hash, Context>(guest);
    Mac::Update(context, data->data(), length);
    StoreHmacRecord<typename Mac::Hash>(context, guest);
  }

  static void Final(u32 record, u32 mac, u32 length) noexcept {
    u8* guest = GuestRecord<Record>(record);
    const auto out = GuestOutput(mac, std::min(length, Mac::kMacSize));
    if (!guest || !out) return;
    Context context = LoadHmacRecord<typename Mac::Hash, Context>(guest);
    Mac::Final(context, out->data(), length);
    StoreHmacRecord<typename Mac::Hash>(context, guest);
  }

  // Arguments 9 and 10 (the MAC) come from the caller's stack.
  static void OneShot(u32 key, u32 key_length, u32 input1, u32 length1, u32 input2, u32 length2, u32 input3,
                      u32 length3, u32 mac, u32 length) noexcept {
    const auto key_bytes = GuestInput(key, std::min(key_length, 64u));
    const auto data1 = OptionalGuestInput(input1, length1);
    const auto data2 = OptionalGuestInput(input2, length2);
    const auto data3 = OptionalGuestInput(input3, length3);
    const auto out = GuestOutput(mac, std::min(length, Mac::kMacSize));
    if (!key_bytes || !data1 || !data2 || !data3 || !out) return;
    Mac::Digest(key_bytes->data(), key_length, data1->data(), length1, data2->data(), length2, data3->data(),
                length3, out->data(), length);
  }
};

}  // namespace kiv::kernel::xecrypt
