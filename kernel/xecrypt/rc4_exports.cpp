// The RC4 exports: the key schedule into the title's record, the keystream with a record, and the
// one-shot. A key of length 0 has no schedule: those calls change nothing.
#include <algorithm>
#include <cstring>

#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xecrypt/guest_span.h"
#include "kernel/xecrypt/rc4.h"
#include "kernel/xecrypt/state_records.h"

namespace kiv::kernel::xecrypt {
namespace {

static_assert(sizeof(Rc4Context) == sizeof(XeCryptRc4State), "an RC4 record is loaded and stored whole");

void Rc4Key(u32 record, u32 key, u32 key_length) noexcept {
  u8* guest = GuestRecord<XeCryptRc4State>(record);
  const auto key_bytes = GuestInput(key, std::min(key_length, 256u));
  if (!guest || !key_bytes || key_length == 0) return;
  Rc4Context context;
  Rc4Init(context, key_bytes->data(), key_length);
  std::memcpy(guest, &context, sizeof(context));
}

void Rc4Ecb(u32 record, u32 data, u32 length) noexcept {
  u8* guest = GuestRecord<XeCryptRc4State>(record);
  const auto bytes = GuestOutput(data, length);
  if (!guest || !bytes) return;
  Rc4Context context = ReadRecordImage<Rc4Context>(guest);
  Rc4Apply(context, bytes->data(), length);
  std::memcpy(guest, &context, sizeof(context));
}

void Rc4(u32 key, u32 key_length, u32 data, u32 length) noexcept {
  const auto key_bytes = GuestInput(key, std::min(key_length, 256u));
  const auto bytes = GuestOutput(data, length);
  if (!key_bytes || !bytes) return;
  Rc4Crypt(key_bytes->data(), key_length, bytes->data(), length);
}

}  // namespace
}  // namespace kiv::kernel::xecrypt


KIV_WRAPPED_EXPORT(XeCryptRc4Key, kiv::kernel::xecrypt::Rc4Key)
KIV_WRAPPED_EXPORT(XeCryptRc4Ecb, kiv::kernel::xecrypt::Rc4Ecb)
KIV_WRAPPED_EXPORT(XeCryptRc4, kiv::kernel::xecrypt::Rc4)
