// The DES and triple-DES exports: parity, the schedule records, ECB on one block and CBC over whole
// blocks. Spans are checked first; a failed check writes nothing. None writes r3.
#include <cstring>
#include <memory>
#include <new>

#include "base/endian.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xecrypt/des.h"
#include "kernel/xecrypt/guest_span.h"
#include "kernel/xecrypt/state_records.h"

namespace kiv::kernel::xecrypt {
namespace {

void DesParity(u32 input, u32 length, u32 output) noexcept {
  const auto in = GuestInput(input, length);
  const auto out = GuestOutput(output, length);
  if (!in || !out || length == 0) return;
  DesSetOddParity(in->data(), length, out->data());
}

void DesKey(u32 record, u32 key) noexcept {
  u8* guest = GuestRecord<XeCryptDesState>(record);
  const auto key_bytes = GuestInput(key, 8);
  if (!guest || !key_bytes) return;
  DesPackRoundKeys(DesKeyExpand(LoadBE<u64>(key_bytes->data())), guest);
}

void Des3Key(u32 record, u32 key) noexcept {
  u8* guest = GuestRecord<XeCryptDes3State>(record);
  const auto key_bytes = GuestInput(key, 24);
  if (!guest || !key_bytes) return;
  DesRoundKeys keys[3];
  Des3KeyExpand(LoadBE<u64>(key_bytes->data()), LoadBE<u64>(key_bytes->data() + 8),
                LoadBE<u64>(key_bytes->data() + 16), keys);
  for (int i = 0; i < 3; ++i) DesPackRoundKeys(keys[i], guest + 128 * i);
}

// The single-key and three-key forms of the block exports, by their record.
struct Des1 {
  using Record = XeCryptDesState;
  using Keys = DesRoundKeys;
  static void Unpack(const u8* record, Keys& keys) noexcept { keys = DesUnpackRoundKeys(record); }
  static u64 Block(const Keys& keys, u64 block, bool encrypt) noexcept { return DesEcbBlock(keys, block, encrypt); }
  static void Cbc(const Keys& keys, const u8* in, size_t blocks, u8* out, u64& feed, bool encrypt) noexcept {
    DesCbcCrypt(keys, in, blocks, out, feed, encrypt);
  }
};
struct Des3 {
  using Record = XeCryptDes3State;
  using Keys = DesRoundKeys[3];
  static void Unpack(const u8* record, Keys& keys) noexcept { Des3UnpackRoundKeys(record, keys); }
  static u64 Block(const Keys& keys, u64 block, bool encrypt) noexcept { return Des3EcbBlock(keys, block, encrypt); }
  static void Cbc(const Keys& keys, const u8* in, size_t blocks, u8* out, u64& feed, bool encrypt) noexcept {
    Des3CbcCrypt(keys, in, blocks, out, feed, encrypt);
  }
};

template <typename Cipher>
void Ecb(u32 record, u32 input, u32 output, u32 encrypt) noexcept {
  const u8* guest = GuestRecordInput<typename Cipher::Record>(record);
  const auto in = GuestInput(input, 8);
  const auto out = GuestOutput(output, 8);
  if (!guest || !in || !out) return;
  typename Cipher::Keys keys;
  Cipher::Unpack(guest, keys);
  StoreBE<u64>(out->data(), Cipher::Block(keys, LoadBE<u64>(in->data()), encrypt != 0));
}

// Whole blocks only: the bytes past the last one are neither read nor written. The blocks run in
// guest memory, each read before its output is written, unless the output starts inside the input
// after its start; then they run into a staging buffer first (and nothing is written if it cannot be
// had).
template <typename Cipher>
void Cbc(u32 record, u32 input, u32 length, u32 output, u32 feed, u32 encrypt) noexcept {
  const size_t blocks = length / 8;
  const size_t bytes = blocks * 8;
  const u8* guest = GuestRecordInput<typename Cipher::Record>(record);
  const auto in = GuestInput(input, bytes);
  const auto out = GuestOutput(output, bytes);
  const auto feed_bytes = GuestOutput(feed, 8);
  if (!guest || !in || !out || !feed_bytes) return;
  typename Cipher::Keys keys;
  Cipher::Unpack(guest, keys);
  u64 previous = LoadBE<u64>(feed_bytes->data());
  const u8* in_bytes = in->data();
  u8* out_bytes = out->data();
  if (out_bytes > in_bytes && out_bytes < in_bytes + bytes) {
    std::unique_ptr<u8[]> staging(new (std::nothrow) u8[bytes]);
    if (!staging) return;
    Cipher::Cbc(keys, in_bytes, blocks, staging.get(), previous, encrypt != 0);
    std::memmove(out_bytes, staging.get(), bytes);
  } else {
    Cipher::Cbc(keys, in_bytes, blocks, out_bytes, previous, encrypt != 0);
  }
  StoreBE<u64>(feed_bytes->data(), previous);
}

}  // namespace
}  // namespace kiv::kernel::xecrypt

KIV_WRAPPED_EXPORT(XeCryptDesParity, kiv::kernel::xecrypt::DesParity)
KIV_WRAPPED_EXPORT(XeCryptDesKey, kiv::kernel::xecrypt::DesKey)
KIV_WRAPPED_EXPORT(XeCryptDesEcb, kiv::kernel::xecrypt::Ecb<kiv::kernel::xecrypt::Des1>)
KIV_WRAPPED_EXPORT(XeCryptDesCbc, kiv::kernel::xecrypt::Cbc<kiv::kernel::xecrypt::Des1>)
KIV_WRAPPED_EXPORT(XeCryptDes3Key, kiv::kernel::xecrypt::Des3Key)
KIV_WRAPPED_EXPORT(XeCryptDes3Ecb, kiv::kernel::xecrypt::Ecb<kiv::kernel::xecrypt::Des3>)
KIV_WRAPPED_EXPORT(XeCryptDes3Cbc, kiv::kernel::xecrypt::Cbc<kiv::kernel::xecrypt::Des3>)
